/*
 * Feeds user-supplied entropy into the random number generator's pool, at most once per process.
 * With a --random-source file it adds one pool-sized buffer read from that file. Otherwise, when
 * interactive, it reads typed lines with echo off and adds their raw characters until at least the
 * pool size in characters has been typed. Both paths mark the user data as added, so later calls
 * return early.
 */
#include "main/terminal/TextUserInterface.h"

#include <wx/intl.h>

#include "core/system/RandomNumberGenerator.h"
#include "main/commandline/CommandLineInterface.h"
#include "main/texts/StringFormatter.h"
#include "platform/Buffer.h"
#include "platform/File.h"
#include "platform/StringConverter.h"

namespace Varnholde
{
    void TextUserInterface::AddUserDataToPool () const
    {
        // Started before the check, so the generator is running even on the early return.
        RandomNumberGenerator::Start();

        if (RandomNumberGenerator::IsUserDataAdded())
            return;

        const CommandLineInterface& commandLine = *ParsedCommandLine;
        // A hash chosen on the command line is set before any data goes into the pool.
        if (commandLine.SelectedHash)
            RandomNumberGenerator::SetHash (commandLine.SelectedHash);

        if (!std::wstring (commandLine.RandomSource).empty())
        {
            // A shorter file leaves zeros behind its end; the whole pool's
            // worth is added in any case.
            CheckRandomSource (commandLine.RandomSource);

            SecureBuffer buffer (RandomNumberGenerator::PoolSize);
            buffer.Zero();

            File source;
            source.Open (commandLine.RandomSource, File::FileOpenMode::ExistingReadOnly);

            size_t length = 0;
            // Reads one byte at a time until the buffer is full or a read returns anything but one
            // byte, as at the end of the file.
            while (length < buffer.Size() && source.Read (buffer.GetRange (length, 1)) == 1)
                ++length;

            RandomNumberGenerator::AddToPool (buffer);
            RandomNumberGenerator::SetUserDataAdded (true);
            return;
        }

        // Returns without setting the flag, so no user data counts as added.
        if (Preferences.NonInteractive)
            return;

        ShowInfo (StringFormatter (_("\nPlease type at least {0} randomly chosen characters and then press Enter:"),
            static_cast<uint64> (RandomNumberGenerator::PoolSize)));

        {
            TerminalEchoSuppression echoSuppression;

            int64 remaining = RandomNumberGenerator::PoolSize;
            while (true)
            {
                // The characters seed the keys: read as a secret, straight
                // from the line that is wiped afterwards.
                ReadSecretLine ([&remaining] (const wxString& line) {
                    const wchar_t* characters = line.wc_str();
                    RandomNumberGenerator::AddToPool (ConstBufferPtr (reinterpret_cast<const byte*> (characters),
                        line.length() * sizeof (wchar_t)));
                    // Counts characters, not bytes. With a pool size of 320, typing 200 leaves
                    // 120, which is printed; typing 150 more makes it -30 and ends the loop.
                    remaining -= static_cast<int64> (line.length());
                });
                if (remaining < 1)
                    break;

                ShowInfo (StringFormatter (_("Characters remaining: {0}"), remaining));
            }

            ShowString (L"\n");
            RandomNumberGenerator::SetUserDataAdded (true);
        }
    }
}
