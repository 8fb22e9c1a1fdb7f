// Makes the stand-in vendor module (fakep11_dep) import varnosys.dll, a DLL that System32 has (as card
// modules import winscard.dll) and whose copy there the loader must take whatever PATH holds.
extern "C" __declspec(dllimport) int varnoSystemDependency();

extern "C" __declspec(dllexport) int varnoUsesSystemDependency() {
    return varnoSystemDependency();
}
