// A child program for the program runner's tests: "echo" copies its input to its output
// and ends with code 7; "sleep" waits far longer than any test.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Bytes as they are, no line-end translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc > 1 && std::strcmp(argv[1], "echo") == 0) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        std::fputs("done\n", stderr);
        return 7;
    }
    if (argc > 1 && std::strcmp(argv[1], "sleep") == 0) {
        std::puts("sleeping");
        std::fflush(stdout);
        Sleep(120000);
        return 0;
    }
    return 2;
}
