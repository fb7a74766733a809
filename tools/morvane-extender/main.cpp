/*
 * Runs the extender by passing program::Run its server-start function.
 */
#include "program/start_server.hpp"
#include "program/startup.hpp"

int main(int argc, char** argv) { return program::Run(argc, argv, program::startServer); }
