#include <cstdio>

int main() {
    std::fputs("Error: not implemented yet\n", stderr);
    return 1;
}
