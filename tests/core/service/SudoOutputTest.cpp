// How what sudo writes is sorted into its words for the user and its
// password prompts, whichever pieces the pipes deliver it in.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/SudoOutput.h"

namespace Varnholde
{
    namespace
    {
        // The prompt each SudoOutput is built with; the cases cut it across pieces and streams, so
        // only its bytes as a whole matter.
        const std::string Prompt = "<password?>";

        // One delivery from a pipe: the stream it came on and its bytes, passed to Add in the
        // order the case lists them.
        struct SudoPiece
        {
            SudoOutput::Source Source;
            std::string Bytes;
        };

        const SudoOutput::Source Out = SudoOutput::StandardOutput;
        const SudoOutput::Source Err = SudoOutput::StandardError;
    }

    TEST (SudoOutputTest, PromptsAreCountedAndTakenOutOfTheText)
    {
        const struct
        {
            const char* Name;
            std::vector<SudoPiece> Pieces;
            size_t Prompts;
            // Text is what remains once every whole prompt is removed. For example, "<pa" followed
            // by a whole prompt gives a count of 1 and the text "<pa": the broken beginning goes
            // to the text once the match fails.
            std::string Text;
        } Cases[] = {
            { "words alone", { { Err, "sudo: a warning\n" } }, 0, "sudo: a warning\n" },
            { "a prompt alone", { { Err, Prompt } }, 1, "" },
            { "words around prompts", { { Err, "lecture\n" + Prompt + "Sorry, try again.\n" + Prompt } }, 2, "lecture\nSorry, try again.\n" },
            { "a prompt in pieces", { { Err, "<pass" }, { Err, "word" }, { Err, "?>" } }, 1, "" },
            { "a prompt's beginning broken off", { { Err, "<passw" }, { Err, "ord!" } }, 0, "<password!" },
            { "a prompt after a broken beginning", { { Err, "<pa" + Prompt } }, 1, "<pa" },
            { "a prompt's beginning at the end", { { Err, "words<passw" } }, 0, "words<passw" },
            { "prompts on both streams at once", { { Err, "<passw" }, { Out, "notice\n<pa" }, { Err, "ord?>" }, { Out, "ssword?>" } },
                2, "notice\n" },
            { "half a prompt on each stream", { { Out, "<pass" }, { Err, "word?>" } }, 0, "word?><pass" },
        };

        for (const auto& sudoCase : Cases)
        {
            SCOPED_TRACE (sudoCase.Name);
            // Each case gets a fresh output, so no held-back bytes or count carry over into the
            // next case.
            SudoOutput output (Prompt);
            for (const SudoPiece& piece : sudoCase.Pieces)
                output.Add (piece.Source, piece.Bytes.data(), piece.Bytes.size());

            EXPECT_EQ (sudoCase.Prompts, output.GetPromptCount());
            // Each stream is matched on its own. In the last case, "<pass" is held on standard
            // output as a possible prompt beginning and lands after "word?>", which came later but
            // was already settled. A beginning still held when the text is taken joins the text,
            // as "words<passw" shows.
            EXPECT_EQ (sudoCase.Text, output.TakeText());
            // Taken once: the next take has only what came since.
            EXPECT_EQ ("", output.TakeText());
        }
    }

    // A chatty sudo cannot fill the memory, and its prompts still count.
    TEST (SudoOutputTest, TheTextIsKeptUpToItsSizeAndPromptsCountBeyondIt)
    {
        SudoOutput output (Prompt);
        const std::string page (4096, 'x');
        // Pages go in until more than twice MaxMessageSize has been written, so the cap, not the
        // input, limits the text. The prompt written after them still counts.
        for (size_t written = 0; written <= 2 * SudoOutput::MaxMessageSize; written += page.size())
            output.Add (Err, page.data(), page.size());
        output.Add (Err, Prompt.data(), Prompt.size());

        EXPECT_EQ (1u, output.GetPromptCount());
        // Exactly MaxMessageSize bytes remain; everything past the cap is dropped.
        EXPECT_EQ (std::string (SudoOutput::MaxMessageSize, 'x'), output.TakeText());

        // The size holds for each take.
        output.Add (Out, "after", 5);
        // The take emptied the text, so the cap starts over and "after" is kept whole.
        EXPECT_EQ ("after", output.TakeText());
    }
}
