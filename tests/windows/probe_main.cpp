// Carries bridgemp's manifest resource for the manifest test, which reads it as data.
int main() { return 0; }
