// A shared library without the PKCS#11 entry point C_GetFunctionList.

extern "C" int VarnholdeNotAPkcs11Module ()
{
    return 0;
}
