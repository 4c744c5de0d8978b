// Build-time tool: turns a mime.types file into a sorted C++ table of extension → media type.
// Usage: media_table <mime.types> <output.inc>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string lower(std::string text)
{
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The first type listed for an extension wins, as the file's readers expect.
std::map<std::string, std::string> read_types(std::istream& in)
{
    std::map<std::string, std::string> types;
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, extension;
        if (!(words >> type)) continue;
        while (words >> extension) types.emplace(lower(extension), type);
    }
    return types;
}

bool is_plain(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isgraph(c) && c != '"' && c != '\\';
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: media_table <mime.types> <output.inc>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "Error: cannot read " << argv[1] << "\n";
        return 1;
    }
    // std::map orders by bytes, the order the lookup's binary search relies on.
    auto types = read_types(in);
    std::ofstream out(argv[2], std::ios::trunc);
    out << "// Generated from " << argv[1] << "; sorted by extension (lower case, byte order).\n";
    for (const auto& [extension, type] : types) {
        if (!is_plain(extension) || !is_plain(type)) continue;
        out << "{\"" << extension << "\", \"" << type << "\"},\n";
    }
    out.close();
    if (!out) {
        std::cerr << "Error: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
