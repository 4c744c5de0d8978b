// The entry point: runtime, command line, content directory, shared state, router, RPC socket path, banner, listener.

#include "http/server.hpp"
#include "server/command_line.hpp"
#include "server/history_setup.hpp"
#include "server/password_source.hpp"
#include "server/router.hpp"
#include "server/startup.hpp"
#include "storage/content_root.hpp"
#include "common/utf8.hpp"
#include "common/cpus.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Writes by length, so a zero byte inside the text does not cut it short, and flushes so that
// output to a pipe or file appears at once.
void print(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A test build shortens every time-out by this factor (tests/CMakeLists.txt); the program itself
// has no way to change them.
#ifndef KOVO_TIMEOUT_DIVISOR
#define KOVO_TIMEOUT_DIVISOR 1
#endif

// std::exit does not unwind main, so the destructors of its local objects, the server's among
// them, do not run.
[[noreturn]] void fail(const std::system_error& e)
{
    print(stderr, "Error: " + kovo::describe_os_error(e.code()) + "\n");
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    // Outside the try block because the server is used to the end of main. Building it only makes
    // the io_contexts; the port is opened by listen() further down.
    std::unique_ptr<kovo::http::Server> server;
    try {
        kovo::http::raise_open_file_limit();
        server = std::make_unique<kovo::http::Server>(kovo::usable_cpus(),
                                                      kovo::http::Timeouts{}.divided_by(KOVO_TIMEOUT_DIVISOR));
    } catch (const std::exception& e) {
        print(stderr, std::string("Failed building the Runtime: ") + e.what() + "\n");
        return 1;
    }

    auto parsed = kovo::parse_args(std::vector<std::string>(argv, argv + argc));
    // No arguments means that parsing already settled the outcome: its texts go to both streams
    // and its status becomes the program's.
    if (!parsed.args) {
        print(stdout, parsed.out);
        print(stderr, parsed.err);
        return parsed.exit_status;
    }
    // parse_args worked on its own copies of the strings, so changing argv here leaves the parsed
    // values alone.
    for (auto at : parsed.secrets) kovo::hide_argument(argc, argv, at);
    if (parsed.args->dav_pass_file) {
        try {
            // Replaces any password already in the arguments, and must happen before the state is
            // made from them.
            parsed.args->dav_pass = kovo::read_password_file(*parsed.args->dav_pass_file);
        } catch (const std::runtime_error& e) {
            print(stderr, std::string("Error: ") + e.what() + "\n");
            return 1;
        }
    }
    // Made before the state, whose storage watches the directory from the start.
    bool content_created = false;
    try {
        content_created = kovo::storage::make_content_directory(parsed.args->content_dir);
    } catch (const std::system_error& e) {
        fail(e);
    }
    std::shared_ptr<kovo::storage::VersionStore> versions;
    try {
        // std::system_error derives from std::runtime_error, so operating system failures end up
        // in this handler too.
        versions = kovo::open_history(*parsed.args);
    } catch (const std::runtime_error& e) {
        print(stderr, std::string("Error: ") + e.what() + "\n");
        return 1;
    }
    auto state = kovo::make_app_state(*parsed.args, std::move(versions));
    auto router = kovo::make_router(state);

    std::string socket_path = kovo::rpc_socket_path();
    try {
        // Comes before the banner, so a path that cannot be prepared ends the program before
        // anything is announced.
        kovo::prepare_socket_path(socket_path);
    } catch (const std::system_error& e) {
        fail(e);
    }
    print(stdout, kovo::banner(*parsed.args, socket_path, content_created));
    if (parsed.args->voice)
        print(stdout, state->voice ? "Voice: /ws/voice answers with the local recogniser (US English, draft quality)\n"
                                   : "Voice: off, the recogniser's model is not installed (pocketsphinx-en-us)\n");

    try {
        // Loopback only: other machines cannot connect. The kernel queues clients from here on, so
        // one that reacts to the "Listening" line below gets through even before run() accepts.
        server->listen({boost::asio::ip::make_address_v4("127.0.0.1"), 8080});
    } catch (const std::system_error& e) {
        fail(e);
    }
    print(stdout, "Listening on http://127.0.0.1:8080\nRPC Socket path (configured): " +
                      kovo::to_utf8_lossy(socket_path) + "\n");
    try {
        // Blocks while serving, with this thread running the first io_context.
        server->run(router);
    } catch (const std::system_error& e) {
        fail(e);
    }
    return 0;
}
