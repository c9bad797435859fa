// Entry point of ZAVO3.1.exe.
int main() { return 0; }
