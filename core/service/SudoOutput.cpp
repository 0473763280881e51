/*
 * Separates sudo's output into text and counted password prompts. A match in progress is kept per
 * source, so interleaved pieces of standard output and error do not break each other's prompt.
 */
#include "core/service/SudoOutput.h"

#include <algorithm>

namespace Varnholde
{
    void SudoOutput::Add (Source source, const char* data, size_t size)
    {
        size_t& matched = Matched[source];
        for (size_t i = 0; i < size; ++i)
        {
            // A prompt's beginning followed by something else was text.
            if (data[i] != Prompt[matched])
            {
                Keep (Prompt.data(), matched);
                matched = 0;
            }

            // This is checked again after a reset, so the character that broke the match can begin
            // a new prompt: with prompt "ab", input "aab" keeps "a" as text and counts one prompt.
            if (data[i] != Prompt[matched])
                Keep (&data[i], 1);
            else if (++matched == Prompt.size())
            {
                ++PromptCount;
                matched = 0;
            }
        }
    }

    std::string SudoOutput::TakeText ()
    {
        std::string text = Text + Prompt.substr (0, Matched[StandardOutput]) + Prompt.substr (0, Matched[StandardError]);
        Text.clear();
        Matched[StandardOutput] = Matched[StandardError] = 0;
        return text;
    }

    void SudoOutput::Keep (const char* data, size_t size)
    {
        Text.append (data, std::min (size, MaxMessageSize - Text.size()));
    }
}
