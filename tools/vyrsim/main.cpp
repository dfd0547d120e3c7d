#include <cstdio>
int main() { std::puts("vyrsim"); return 0; }
