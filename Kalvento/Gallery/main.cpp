/*
 * Installs simmac's daemon choice, then runs the gallery's main.
 */
#include "Kalvento/Gallery/Gallery.h"
#include "simmac/select/select.h"

int main(int argc, char** argv) {
  simmac::select::installDaemonChoice();
  return gallery::main(argc, argv);
}
