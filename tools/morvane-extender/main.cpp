#include "start_server.hpp"
#include "startup.hpp"

int main(int argc, char** argv) { return program::Run(argc, argv, program::startServer); }
