// The one loop of "open with the credentials, ask again after a wrong
// password": what each attempt is asked, what ends it, and what passes
// through untouched.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/terminal/OpenAskingAgain.h"
#include "platform/PlatformExceptions.h"
#include "volume/VolumeExceptions.h"

using namespace Varnholde;

namespace
{
    // What one attempt does: open, refuse the password, or fail otherwise.
    enum class Attempt { Opens, WrongPassword, NoVolume };

    struct Case
    {
        const char* Name;
        std::vector<Attempt> Attempts;
        // The refusal at which refused rethrows (0: none).
        size_t RethrowAt;
        // Refused answers the second refusal with what opened after all.
        bool SecondRefusalOpens;
        std::string Expected;   // the events, and how it ended
    };

    std::string RunAttempts (const Case& test)
    {
        std::string events;
        size_t attempt = 0;
        size_t refusals = 0;
        try
        {
            const std::shared_ptr<int> opened = OpenAskingAgain<std::shared_ptr<int>> (
                [&] { events += "ask "; },
                [&]
                {
                    switch (test.Attempts.at (attempt++))
                    {
                    case Attempt::Opens: return std::make_shared<int> (static_cast<int> (attempt));
                    case Attempt::WrongPassword: throw PasswordIncorrect (SRC_POS);
                    case Attempt::NoVolume: throw MissingVolumeData (SRC_POS);
                    }
                    return std::shared_ptr<int>();
                },
                [&] (const PasswordException&)
                {
                    events += "told ";
                    ++refusals;
                    if (refusals == test.RethrowAt)
                        throw;
                    return test.SecondRefusalOpens && refusals == 2 ? std::make_shared<int> (-1) : std::shared_ptr<int>();
                });
            return events + "opened " + std::to_string (*opened);
        }
        catch (const PasswordIncorrect&)
        {
            return events + "PasswordIncorrect";
        }
        catch (const MissingVolumeData&)
        {
            return events + "MissingVolumeData";
        }
    }
}

TEST (OpenAskingAgainTest, AsksBeforeEachAttemptUntilSomethingOpensOrTheCallerGivesUp)
{
    const Case cases[] =
    {
        { "opens at once", { Attempt::Opens }, 0, false, "ask opened 1" },
        { "wrong twice, then right", { Attempt::WrongPassword, Attempt::WrongPassword, Attempt::Opens }, 0, false,
            "ask told ask told ask opened 3" },
        { "a script's one attempt", { Attempt::WrongPassword, Attempt::Opens }, 1, false, "ask told PasswordIncorrect" },
        { "the caller gives up at the second", { Attempt::WrongPassword, Attempt::WrongPassword, Attempt::Opens }, 2, false,
            "ask told ask told PasswordIncorrect" },
        { "opened after all by the caller", { Attempt::WrongPassword, Attempt::WrongPassword, Attempt::Opens }, 0, true,
            "ask told ask told opened -1" },
        { "another failure ends it untold", { Attempt::WrongPassword, Attempt::NoVolume, Attempt::Opens }, 0, false,
            "ask told ask MissingVolumeData" },
    };

    for (const Case& test : cases)
        EXPECT_EQ (test.Expected, RunAttempts (test)) << test.Name;
}
