// Build-time tool: compresses web files with gzip and Brotli, each at its best level, into a C++ source
// holding the asset table with an entity tag per form. The server sends the stored forms as they are and
// inflates the gzip form once for clients that take neither.
// Usage: embed_assets <output.cpp> <name>=<file>...   (names are sorted here; duplicates are refused)
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Input {
    std::string name;
    std::string path;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One gzip member (window bits 15 + 16) with no name and no time in its header, so a build gives the
// same bytes every time.
std::string gzip(const std::string& bytes)
{
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string brotli(const std::string& bytes)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

// A 64-bit FNV-1a digest of the bytes, as 16 hex digits: the base of the file's entity tags.
std::string digest(const std::string& bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3u;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Every byte as a three-digit octal escape, so no escape can swallow the character after it.
void write_literal(std::ostream& out, const std::string& bytes)
{
    static constexpr std::size_t per_line = 40;
    char escape[5];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % per_line == 0) out << (i ? "\"\n    \"" : "    \"");
        std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(bytes[i]));
        out << escape;
    }
    out << (bytes.empty() ? "    \"\"" : "\"");
}

bool is_plain_name(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
}

std::vector<Input> parse_inputs(int argc, char** argv)
{
    std::vector<Input> inputs;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos || !is_plain_name(arg.substr(0, eq)))
            throw std::runtime_error("expected <name>=<file>, got " + arg);
        inputs.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
    auto twin = std::adjacent_find(inputs.begin(), inputs.end(),
                                   [](const Input& a, const Input& b) { return a.name == b.name; });
    if (twin != inputs.end()) throw std::runtime_error("name given twice: " + twin->name);
    return inputs;
}

struct Packed {
    std::size_t size;
    std::string tag, gzip, brotli;
};

Packed pack(const std::string& path)
{
    std::string raw = read_file(path);
    return {raw.size(), digest(raw), gzip(raw), brotli(raw)};
}

// `text` as a C++ string literal holding its quotes, for a tag.
std::string quoted(const std::string& text) { return "\"\\\"" + text + "\\\"\""; }

std::string generate(const std::vector<Input>& inputs)
{
    // Brotli's best level takes seconds on the large scripts: one thread per file.
    std::vector<std::future<Packed>> work;
    for (const auto& input : inputs) work.push_back(std::async(std::launch::async, pack, input.path));
    std::vector<Packed> packed;
    for (auto& w : work) packed.push_back(w.get());

    std::ostringstream out;
    out << "// Generated by embed_assets: the embedded web files, sorted by name.\n"
        << "#include \"assets/asset_table.hpp\"\n\nnamespace kovo {\nnamespace {\n\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Packed& p = packed[i];
        out << "// " << inputs[i].name << ": " << p.size << " bytes, gzip " << p.gzip.size() << ", Brotli "
            << p.brotli.size() << "\n"
            << "constexpr char gzip_" << i << "[] =\n";
        write_literal(out, p.gzip);
        out << ";\nconstexpr char brotli_" << i << "[] =\n";
        write_literal(out, p.brotli);
        out << ";\n\n";
    }
    out << "constexpr StoredAsset files[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Packed& p = packed[i];
        out << "    {\"" << inputs[i].name << "\", " << p.size << ", " << quoted(p.tag) << ",\n"
            << "     {{gzip_" << i << ", " << p.gzip.size() << "}, " << quoted(p.tag + "-gzip") << "},\n"
            << "     {{brotli_" << i << ", " << p.brotli.size() << "}, " << quoted(p.tag + "-br") << "}},\n";
    }
    if (inputs.empty()) out << "    {},\n";
    out << "};\n\n}  // namespace\n\nstd::span<const StoredAsset> embedded_files()\n{\n"
        << "    return std::span(files).first(" << inputs.size() << ");\n}\n\n}  // namespace kovo\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: embed_assets <output.cpp> <name>=<file>...\n";
        return 2;
    }
    try {
        std::string source = generate(parse_inputs(argc, argv));
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << source;
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
