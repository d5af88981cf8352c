// Must not build as firmware: an exception.
void Probe (int Value) { if (Value != 0) { throw Value; } }
