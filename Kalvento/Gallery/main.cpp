#include "Kalvento/Gallery/Gallery.h"

int main(int argc, char** argv) { return gallery::main(argc, argv); }
