// A vendor's support DLL that its PKCS#11 module imports (fakep11 built with FAKEP11_DEPENDENCY).
extern "C" __declspec(dllexport) int varnoVendorDependency() {
    return 1;
}
