#include "main/commandline/CommandLineInterface.h"

#include <vector>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/tokenzr.h>

#include "core/Core.h"
#include "main/commandline/PasswordArguments.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/Directory.h"
#include "platform/StringConverter.h"

// The texts of the command line turned into the values the commands take:
// mounted volumes, keyfile lists, absolute paths, passwords, and the
// arguments as the parser reads them.
namespace Varnholde
{
    VolumeInfoList CommandLineInterface::GetMountedVolumes (const wxString& volumeName) const
    {
        VolumeInfoList volumes = Core->GetMountedVolumes();
        if (volumeName.empty())
            return volumes;

        const std::wstring path = ToAbsolutePath (volumeName).ToStdWstring();
        const std::wstring separator (1, wxFileName::GetPathSeparators()[0]);

        VolumeInfoList selected;
        for (const SharedPtr<VolumeInfo>& volume : volumes)
        {
            const std::wstring mountPoint = volume->MountPoint;
            // A volume mounted without a filesystem has no mount directory;
            // naming "/" must not select it.
            const bool mountPointMatches = !mountPoint.empty() && (mountPoint == path || mountPoint + separator == path);

            // A volume whose server is gone is known only by the devices and
            // directories the system still shows.
            const bool deviceMatches = !std::wstring (volume->VirtualDevice).empty() && std::wstring (volume->VirtualDevice) == path;
            const bool auxMountPointMatches = !std::wstring (volume->AuxMountPoint).empty() && std::wstring (volume->AuxMountPoint) == path;

            if (std::wstring (volume->Path) == path || mountPointMatches || deviceMatches || auxMountPointMatches)
                selected.push_back (volume);
        }

        if (selected.empty())
            throw ErrorMessage (SRC_POS, _("No such volume is mounted."));

        return selected;
    }

    SharedPtr<KeyfileList> CommandLineInterface::ParseKeyfileList (const wxString& text) const
    {
        std::vector<wxString> pieces;
        wxStringTokenizer tokenizer (text, L",", wxTOKEN_RET_EMPTY_ALL);
        while (tokenizer.HasMoreTokens())
            pieces.push_back (tokenizer.GetNextToken());

        // A run of n commas stands for n / 2 commas inside the path; an odd
        // run also ends the path.
        std::vector<wxString> paths;
        bool previousPieceEmpty = false;
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            wxString piece = pieces[i];

            if (previousPieceEmpty && piece.empty() && i + 1 < pieces.size())
            {
                piece = pieces[++i];
                if (!piece.empty())
                {
                    paths.push_back (piece);
                    previousPieceEmpty = false;
                    continue;
                }
            }

            if (piece.empty() && i + 1 == pieces.size())
                break;

            if (previousPieceEmpty || piece.empty())
            {
                if (paths.empty())
                {
                    paths.push_back (wxString());
                    continue;
                }
                paths.back() += piece.empty() ? wxString (L",") : piece;
            }
            else
                paths.push_back (piece);

            previousPieceEmpty = piece.empty();
        }

        SharedPtr<KeyfileList> keyfiles (new KeyfileList);
        for (const wxString& path : paths)
        {
            if (!path.empty())
                keyfiles->push_back (MakeShared<Keyfile> (FilesystemPath (path.ToStdWstring())));
        }
        return keyfiles;
    }

    wxString CommandLineInterface::ToAbsolutePath (const wxString& path)
    {
        wxFileName name (path);
        name.Normalize (wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS);
        return name.GetFullPath();
    }

    DirectoryPath CommandLineInterface::ToAbsoluteDirectory (const wxString& path)
    {
        wxFileName directory (std::wstring (Directory::AppendSeparator (DirectoryPath (path.ToStdWstring()))));
        directory.Normalize (wxPATH_NORM_ABSOLUTE | wxPATH_NORM_DOTS);
        return DirectoryPath (directory.GetPath (wxPATH_GET_VOLUME).ToStdWstring());
    }

    wxArrayString CommandLineInterface::SeparateAttachedParameters (const wxArrayString& arguments)
    {
        wxArrayString separated;
        bool optionsEnded = false;
        for (const wxString& argument : arguments)
        {
            optionsEnded = optionsEnded || argument == L"--";
            if (optionsEnded || !argument.StartsWith (L"--"))
            {
                separated.Add (argument);
                continue;
            }

            wxString value;
            const wxString name = argument.Mid (2).BeforeFirst (L'=', &value);
            const bool attached = argument.Find (L'=') != wxNOT_FOUND;
            // The commands the help shows as "--command[=PATH]": the parser
            // knows them as switches, which take no value.
            bool command = false;
            for (const CommandLineOption& option : GetCommandLineOptions())
                command = command || (option.TakesAttachedParameter() && name == option.LongName);

            separated.Add (attached && command ? L"--" + name : argument);
            // A path that begins with "-" would be read as options
            // ("--dismount=-f" as -d -f, all volumes by force); "./" names
            // the same file.
            if (attached && command)
                separated.Add (value.StartsWith (L"-") ? L"./" + value : value);
        }
        return separated;
    }

    SharedPtr<VolumePassword> CommandLineInterface::ToPassword (const wchar_t* optionName, const wxString& text)
    {
        const SharedPtr<VolumePassword> taken = PasswordArguments::Take (optionName);
        if (taken)
            return taken;

        std::wstring password = text.ToStdWstring();
        try
        {
            SharedPtr<VolumePassword> volumePassword (new VolumePassword (password));
            StringConverter::Erase (password);
            return volumePassword;
        }
        catch (...)
        {
            StringConverter::Erase (password);
            throw;
        }
    }
}
