/*
 * Program entry: the whole run is run_app, and its status is the exit code.
 */
#include "app/main_startup.h"

int main(int argc, char** argv) { return zettlox::run_app(argc, argv); }
