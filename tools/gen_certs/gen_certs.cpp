// Placeholder: writes empty files until the generator lands.
#include <fstream>
#include <string>
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (const char* n : {"/ca.crt", "/server.crt", "/server.key"}) std::ofstream(std::string(argv[1]) + n);
    return 0;
}
