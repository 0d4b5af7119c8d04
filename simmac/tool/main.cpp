/*
 * Entry point: hands the arguments after the program name to run and exits with its status.
 */
#include "simmac/tool/tool.h"

int main(int argc, char** argv) { return simmac::tool::run({argv + 1, argv + argc}); }
