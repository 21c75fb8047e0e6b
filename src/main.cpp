/*
 * Starts the process by handing the command line unchanged to ug::app::run.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { ug::app::run(argc, argv); }
