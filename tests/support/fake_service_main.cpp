// zettlox-fake-service: the fake note service with a small demo account, for
// trying the application by hand.
int main() { return 0; }
