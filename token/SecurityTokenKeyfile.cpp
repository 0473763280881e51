#include "token/SecurityTokenKeyfile.h"

#include <cerrno>
#include <cwchar>
#include <cwctype>

#include "platform/StringConverter.h"
#include "token/SecurityTokenExceptions.h"

namespace Varnholde
{
    namespace
    {
        const wchar_t SlotPrefix[] = L"token://slot/";
        const wchar_t FileSeparator[] = L"/file/";
    }

    void SecurityTokenKeyfile::ParsePath (const std::wstring& path, CK_SLOT_ID& slotId, std::wstring& id)
    {
        const std::wstring slotPrefix = SlotPrefix;
        if (path.compare (0, slotPrefix.size(), slotPrefix) != 0)
            throw InvalidSecurityTokenKeyfilePath();

        // Read as the C library reads an unsigned long: blanks and a sign may
        // lead, and whatever follows the digits up to "/file/" is not examined.
        // A minus names no slot: the conversion would wrap the number round
        // to one that may.
        const wchar_t* slotNumber = path.c_str() + slotPrefix.size();
        const wchar_t* slotNumberStart = slotNumber;
        while (std::iswspace (*slotNumberStart))
            ++slotNumberStart;
        if (*slotNumberStart == L'-')
            throw InvalidSecurityTokenKeyfilePath();

        wchar_t* slotNumberEnd;
        errno = 0;
        const unsigned long slotNumberRead = std::wcstoul (slotNumber, &slotNumberEnd, 10);
        if (slotNumberEnd == slotNumber || errno == ERANGE)
            throw InvalidSecurityTokenKeyfilePath();

        const std::wstring fileSeparator = FileSeparator;
        const size_t separator = path.find (fileSeparator);
        if (separator == std::wstring::npos)
            throw InvalidSecurityTokenKeyfilePath();

        // An empty id would ask for every keyfile of the slot and resolve to
        // whichever the token lists first; listed ids are never empty.
        id = path.substr (separator + fileSeparator.size());
        if (id.empty())
            throw InvalidSecurityTokenKeyfilePath();

        slotId = static_cast<CK_SLOT_ID> (slotNumberRead);
    }

    std::wstring SecurityTokenKeyfile::GetPath () const
    {
        return SlotPrefix + StringConverter::FromNumber (static_cast<uint64> (SlotId)) + FileSeparator + Id;
    }
}
