// Entry point. Its modes are added as the program's features land.
int main() { return 0; }
