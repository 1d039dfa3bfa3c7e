// Makes the year-of-use fixture once for a run of scripts/bench: `make_year_of_use FOLDER`. The
// benchmarks find it through TOVU_YEAR_OF_USE=FOLDER.
#include <chrono>
#include <cstdio>
#include <exception>

#include "fixture/year_of_use.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_year_of_use FOLDER\n");
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        tovu::bench::make_year_of_use_fixture(argv[1]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "year-of-use fixture made in %s in %.1f s\n", argv[1], took.count());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot make the year-of-use fixture: %s\n", e.what());
        return 1;
    }
}
