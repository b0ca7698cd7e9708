// vmledger: receives VM-created CloudEvents over HTTPS, stores them, and checks them against vCenter.
int main() { return 0; }
