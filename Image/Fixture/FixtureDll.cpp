// A DLL for the broken image that imports from it.
extern "C" __declspec (dllexport) unsigned long long
FixtureImported (
  void
  )
{
  return 1;
}
