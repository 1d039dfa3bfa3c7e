// The floor of `tovu vault lint`: the plainest program that answers the same question. It reads
// the file once, into memory, passes over its lines once (split at line feeds), counts each line's
// characters and looks for a tab, and prints the same issues as a JSON array.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out = "[";
    bool first = true;
    auto issue = [&](std::size_t line, const std::string& what) {
        out += first ? "\n  \"L" : ",\n  \"L";
        first = false;
        out += std::to_string(line);
        out += ": ";
        out += what;
        out += '"';
        if (out.size() > (1 << 16)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    };
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const char* end = static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
        const std::size_t stop = end ? static_cast<std::size_t>(end - text.data()) : text.size();
        bool tab = false;
        std::size_t length = 0;
        for (std::size_t i = start; i < stop; ++i) {
            tab = tab || text[i] == '\t';
            length += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        }
        ++number;
        if (tab) issue(number, "табуляции лучше заменить пробелами");
        if (length > 500) issue(number, "строка очень длинная (" + std::to_string(length) + ")");
        start = stop + 1;
    }
    out += first ? "]\n" : "\n]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
