/* A shared library of the application's own, carried in its tree. */
const char* carried_greeting(void) { return "hello from the carried library"; }
