/* The greeter's own shared library, installed beside it in the tree. */
const char* greeting(void) { return "greetings from the tree's own library"; }
