/*
 * Lists, imports, exports and deletes keyfiles stored on security tokens, talking to the token
 * layer through SecurityToken. Import asks for a token and for local keyfiles, checks that all of
 * them are regular files, then copies each file's bytes onto the token under its base name. Export
 * reads one token keyfile into memory and writes it to a file the user names. Delete asks for
 * confirmation, or needs --force when nothing may be asked. Any buffer holding keyfile bytes is
 * guarded by ErasedOnExit, so the bytes are wiped whether the command succeeds or throws.
 */
#include "main/terminal/TextUserInterface.h"

#include <list>
#include <string>
#include <vector>

#include <wx/intl.h>

#include "main/commandline/CommandLineInterface.h"
#include "main/texts/LanguageStrings.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/PlatformExceptions.h"
#include "platform/StringConverter.h"
#include "token/SecurityToken.h"

namespace Varnholde
{
    namespace
    {
        // Keyfile bytes are wiped on every path out of the command.
        struct ErasedOnExit
        {
            // Holds only a reference, so the vector must be declared before the guard and outlive
            // it; the guard is placed right after the buffer it wipes.
            explicit ErasedOnExit (std::vector<byte>& data) : Data (data) { }
            // An empty vector is skipped, as there is nothing to erase and its data pointer may be
            // null.
            ~ErasedOnExit () { if (!Data.empty()) Memory::Erase (Data.data(), Data.size()); }
            ErasedOnExit (const ErasedOnExit&) = delete;
            ErasedOnExit& operator= (const ErasedOnExit&) = delete;

            std::vector<byte>& Data;
        };
    }

    void TextUserInterface::ListSecurityTokenKeyfiles ()
    {
        // Each keyfile's path is printed on its own line; an empty list prints nothing.
        for (const SecurityTokenKeyfile& keyfile : SecurityToken::ListKeyfiles())
        {
            ShowString (keyfile.GetPath());
            ShowString (L"\n");
        }
    }

    void TextUserInterface::ImportSecurityTokenKeyfiles () const
    {
        const std::list<SecurityTokenInfo> tokens = SecurityToken::ListTokens();
        if (tokens.empty())
            throw ErrorMessage (SRC_POS, Messages["NO_TOKENS_FOUND"]);

        // Slot ids can be large numbers (SoftHSM2 makes them up): the user
        // picks a token by its place in the list.
        std::vector<CK_SLOT_ID> listedSlots;
        for (const SecurityTokenInfo& token : tokens)
            listedSlots.push_back (token.SlotId);

        // With one token the first slot is taken without a question.
        CK_SLOT_ID slotId = listedSlots.front();
        if (tokens.size() > 1)
        {
            size_t number = 0;
            for (const SecurityTokenInfo& token : tokens)
            {
                // Entries are numbered from 1 in list order; both the slot id and the label are
                // shown so the user can tell tokens apart.
                ShowInfo (L"[" + std::to_wstring (++number) + L"] " + Messages["TOKEN_SLOT_ID"] + L" " + std::to_wstring (token.SlotId)
                    + L"  " + token.Label);
            }
            // AskSelection returns a number from 1 to the count; for example, with three tokens,
            // an answer of 2 picks listedSlots[1].
            slotId = listedSlots[AskSelection (static_cast<int> (listedSlots.size()), 1) - 1];
        }

        SharedPtr<KeyfileList> keyfiles = AskKeyfiles();
        // An empty selection counts as the user giving up.
        if (keyfiles->empty())
            throw UserAbort (SRC_POS);

        // A directory stands for its files only where keyfiles are applied;
        // read as a file, its length is no size (ext4 reports the largest
        // offset there is). All are checked before anything is stored.
        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
        {
            const FilesystemPath path = keyfile->GetPath();
            if (!path.IsFile())
                throw ErrorMessage (SRC_POS, StringFormatter (_("\"{0}\" is not a file: only the content of a file can be imported onto a"
                    " security token."), std::wstring (path)));
        }

        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
        {
            const FilePath path = keyfile->GetPath();
            File file;
            // The file is opened read-only and its timestamps are preserved, so importing leaves
            // no trace of access on it.
            file.Open (path, File::FileOpenMode::ExistingReadOnly, File::FileShareMode::ShareReadWrite, File::FileOpenFlags::PreserveTimestamps);

            // An empty file is refused before any buffer is allocated.
            if (file.Length() == 0)
                throw InsufficientData (SRC_POS, path);

            std::vector<byte> keyfileData (file.Length());
            // The guard is in place before the read, so bytes read before a failure are still
            // wiped.
            ErasedOnExit erased (keyfileData);
            file.ReadCompleteBuffer (BufferPtr (keyfileData.data(), keyfileData.size()));

            // The name on the token is the file's base name, so /home/u/key.bin is stored as
            // key.bin.
            const std::string name = StringConverter::ToSingle (std::wstring (path.ToBaseName()));
            // Each file is stored as soon as it is read; if a later one fails, the earlier ones
            // stay on the token.
            SecurityToken::CreateKeyfile (slotId, keyfileData, name);
            ShowInfo (StringFormatter (_("The keyfile \"{0}\" has been imported as \"token://slot/{1}/file/{2}\"."), std::wstring (path),
                static_cast<uint64> (slotId), name));
        }
    }

    void TextUserInterface::ExportSecurityTokenKeyfile () const
    {
        const std::wstring tokenKeyfilePath = AskString (_("Enter security token keyfile path: "));
        // An empty answer aborts before the token is touched.
        if (tokenKeyfilePath.empty())
            throw UserAbort (SRC_POS);

        const SecurityTokenKeyfile tokenKeyfile (tokenKeyfilePath);

        std::vector<byte> keyfileData;
        // The guard is set up before the token layer fills the vector, so the bytes are wiped even
        // if reading or writing fails later.
        ErasedOnExit erased (keyfileData);
        SecurityToken::ReadKeyfileData (tokenKeyfile, keyfileData);

        // A null output file means the user declined to name one.
        const std::unique_ptr<OutputFile> file = AskOutputFile();
        if (!file)
            throw UserAbort (SRC_POS);

        // Replacement of an existing file is confirmed before any keyfile bytes are written.
        ConfirmOutputFileReplacement (*file, false);
        file->Write (ConstBufferPtr (keyfileData.data(), keyfileData.size()));
        ShowInfo (StringFormatter (_("The keyfile \"{0}\" has been exported to \"{1}\"."), tokenKeyfilePath, std::wstring (file->GetPath())));
    }

    void TextUserInterface::DeleteSecurityTokenKeyfiles ()
    {
        SharedPtr<KeyfileList> keyfiles = AskKeyfiles();
        if (keyfiles->empty())
            throw UserAbort (SRC_POS);

        // A deleted keyfile is gone for good, and so is every volume that
        // needs it and has no other copy of it.
        std::wstring listed;
        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
            listed += (listed.empty() ? L"\"" : L", \"") + std::wstring (keyfile->GetPath()) + L"\"";
        if (GetPreferences().NonInteractive)
        {
            // A missing parsed command line counts the same as a missing --force.
            if (!ParsedCommandLine || !ParsedCommandLine->Force)
                throw ErrorMessage (SRC_POS, StringFormatter (_("{0} not deleted: a script deletes security token keyfiles only with --force,"
                    " as a deleted keyfile cannot be recovered."), listed));
        }
        else if (!AskYesNo (StringFormatter (_("Delete {0} from the security token? A deleted keyfile cannot be recovered, and volumes that"
            " need it do not open without a copy of it."), listed), false, true))
        {
            throw UserAbort (SRC_POS);
        }

        // Keyfiles are deleted in the order given; if one deletion throws, the ones before it stay
        // deleted and the rest are not tried.
        for (const SharedPtr<Keyfile>& keyfile : *keyfiles)
        {
            SecurityToken::DeleteKeyfile (SecurityTokenKeyfile (std::wstring (keyfile->GetPath())));
            ShowInfo (StringFormatter (_("The keyfile \"{0}\" has been deleted from the security token."), std::wstring (keyfile->GetPath())));
        }
    }
}
