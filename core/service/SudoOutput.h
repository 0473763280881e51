#ifndef VARNHOLDE_CORE_SERVICE_SUDOOUTPUT_H
#define VARNHOLDE_CORE_SERVICE_SUDOOUTPUT_H

#include <cstddef>
#include <string>

namespace Varnholde
{
    // What sudo writes to its standard output and error, in the order it
    // is read, in pieces: its text for the user, with every password
    // prompt taken out and counted. The text is kept up to MaxMessageSize,
    // so that a chatty sudo cannot fill the memory.
    //
    // The prompt's first character must occur in it only once: a prompt's
    // beginning that a different character breaks off is then text, and
    // matching starts again at that character.
    class SudoOutput
    {
    public:
        enum Source { StandardOutput, StandardError };

        explicit SudoOutput (const std::string& prompt) : Prompt (prompt), Matched { 0, 0 }, PromptCount (0) { }

        void Add (Source source, const char* data, size_t size);

        size_t GetPromptCount () const { return PromptCount; }

        // The text since the last take; a prompt's beginning at the very
        // end is text too.
        std::string TakeText ();

        static constexpr size_t MaxMessageSize = 64 * 1024;

    private:
        void Keep (const char* data, size_t size);

        const std::string Prompt;
        std::string Text;
        size_t Matched[2];
        size_t PromptCount;
    };
}

#endif
