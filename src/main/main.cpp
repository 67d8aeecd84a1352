/*
 * Hands the command line to startup::run, whose return value becomes the process's exit status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) { return startup::run(argc, argv); }
