// tovu: the client library on the command line, for scripts and end-to-end tests.
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tovu::cli::run_cli(args, std::cout, std::cerr);
}
