#include "token/SecurityTokenKeyfile.h"

#include <cerrno>
#include <cwchar>
#include <vector>

#include "platform/StringConverter.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    namespace
    {
        const wchar_t SlotPrefix[] = L"token://slot/";
        const wchar_t FileSeparator[] = L"/file/";
    }

    SecurityTokenKeyfile::SecurityTokenKeyfile (const std::wstring& path) : Handle (0), SlotId (0)
    {
        const std::wstring slotPrefix = SlotPrefix;
        if (path.compare (0, slotPrefix.size(), slotPrefix) != 0)
            throw InvalidSecurityTokenKeyfilePath();

        // Read as the C library reads an unsigned long: blanks and a sign may
        // lead, and whatever follows the digits up to "/file/" is not examined.
        const wchar_t* slotNumber = path.c_str() + slotPrefix.size();
        wchar_t* slotNumberEnd;
        errno = 0;
        const unsigned long slotId = std::wcstoul (slotNumber, &slotNumberEnd, 10);
        if (slotNumberEnd == slotNumber || errno == ERANGE)
            throw InvalidSecurityTokenKeyfilePath();

        const std::wstring fileSeparator = FileSeparator;
        const size_t separator = path.find (fileSeparator);
        if (separator == std::wstring::npos)
            throw InvalidSecurityTokenKeyfilePath();

        // An empty id would ask for every keyfile of the slot and resolve to
        // whichever the token lists first; listed ids are never empty.
        const std::wstring id = path.substr (separator + fileSeparator.size());
        if (id.empty())
            throw InvalidSecurityTokenKeyfilePath();

        std::vector<SecurityTokenKeyfile> keyfiles = SecurityToken::ListKeyfiles (static_cast<CK_SLOT_ID> (slotId), id);
        if (keyfiles.empty())
            throw SecurityTokenKeyfileNotFound();

        *this = keyfiles.front();
    }

    std::wstring SecurityTokenKeyfile::GetPath () const
    {
        return SlotPrefix + StringConverter::FromNumber (static_cast<uint64> (SlotId)) + FileSeparator + Id;
    }
}
