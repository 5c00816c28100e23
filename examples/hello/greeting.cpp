/*
 * Wraps the given name in the line hello.cpp prints first.
 */
#include "greeting.h"

std::string greeting(const std::string& name) { return "Hello from " + name + ", packed into one file."; }
