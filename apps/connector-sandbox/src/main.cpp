int main() { return 78; }
