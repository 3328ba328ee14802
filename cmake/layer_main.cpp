// Entry point of the link-check executables (never run).
int main() { return 0; }
