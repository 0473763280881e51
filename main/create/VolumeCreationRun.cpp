#include "main/create/VolumeCreationRun.h"

#include <chrono>

#include <wx/intl.h>

#include "core/Core.h"
#include "core/creator/VolumeCreator.h"
#include "main/application/DeferredTermination.h"
#include "main/terminal/ProgressDisplay.h"
#include "main/texts/StringFormatter.h"
#include "main/texts/UserInterfaceException.h"
#include "platform/PlatformExceptions.h"
#include "platform/Thread.h"

namespace Varnholde
{
    namespace
    {
        // What a host holds whose new headers could not be taken away
        // again: the new volume, without the filesystem it was still to get.
        wxString WrittenVolumeMessage (const VolumeCreationOptions& options)
        {
            const bool keyfilesGiven = options.Keyfiles && !options.Keyfiles->empty();
            const wxString credentials = keyfilesGiven ? _("the password and keyfiles given") : _("the password given");
            const bool filesystemPending = options.Filesystem != CreatedFilesystemType::None && options.Filesystem != CreatedFilesystemType::FAT;
            return StringFormatter (filesystemPending ? _("\"{0}\" holds the new volume without a filesystem, which opens with {1}.")
                : _("\"{0}\" holds the new volume, which opens with {1}."), std::wstring (options.Path), credentials);
        }

        // Undoes what an unfinished creation made and tells the user the
        // state of the target.
        void ReportUnfinishedVolume (const TextUserInterface& ui, VolumeCreator& creator, const VolumeCreationOptions& options)
        {
            // Undone first: the terminal that would show the messages may be gone.
            creator.Abort();
            while (creator.GetProgressInfo().CreationInProgress)
                Thread::Sleep (50);

            const bool removable = creator.HasCreatedHostFile();
            bool discarded = true;
            try
            {
                creator.DiscardUnfinishedVolume();
            }
            catch (...)
            {
                discarded = false;
            }

            if (DeferredTermination::IsRequested())
                ui.ShowError (_("Volume creation was interrupted."));

            if (!discarded && creator.HasWrittenHeaders())
                ui.ShowError (WrittenVolumeMessage (options));
            else if (!discarded)
                ui.ShowError (StringFormatter (_("\"{0}\" holds an unfinished volume and is unusable."), std::wstring (options.Path)));
            else if (removable)
                ui.ShowError (StringFormatter (_("The unfinished volume file \"{0}\" has been removed."), std::wstring (options.Path)));
            else if (options.Type == VolumeType::Hidden)
                ui.ShowError (_("The hidden volume was not created."));
            else
                ui.ShowError (StringFormatter (_("\"{0}\" was overwritten and is unusable."), std::wstring (options.Path)));
        }

        // The progress line until the creation thread ends; a noted signal
        // stops the thread. Elapsed time is taken from the monotonic clock:
        // a wall clock set back meanwhile would hold the line up long after
        // the volume is done.
        void ShowCreationProgress (const TextUserInterface& ui, VolumeCreator& creator, const VolumeCreationOptions& options,
            std::chrono::steady_clock::time_point startTime)
        {
            ProgressDisplay progressDisplay (ui);
            bool finished = false;
            while (!finished)
            {
                if (DeferredTermination::IsRequested())
                    creator.Abort();

                const VolumeCreator::ProgressInfo progress = creator.GetProgressInfo();
                finished = !progress.CreationInProgress;
                const int64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - startTime).count();

                const uint64 sizeLeft = options.Size - progress.SizeDone;
                const uint64 speed = elapsed > 0 ? progress.SizeDone * 1000 / static_cast<uint64> (elapsed) : 0;
                wxString speedText;
                wxString timeText;
                if (speed != 0)
                {
                    speedText = ui.SpeedToString (speed);
                    timeText = ui.TimeSpanToString (sizeLeft / speed);
                }

                const double percentage = 100.0 - static_cast<double> (sizeLeft) / (static_cast<double> (options.Size) / 100.0);
                progressDisplay.Show (percentage, speedText, timeText, finished);

                Thread::Sleep (100);
            }

            ui.ShowString (L"\n\n");
        }
    }

    // Creates the volume under its progress line, then formats it and
    // tells the user it is done; a failure or a signal on the way undoes
    // what was made.
    void RunCreation (const TextUserInterface& ui, const SharedPtr<VolumeCreationOptions>& options, const std::function<void ()>& formatVolume)
    {
        // From here on a signal stops the work, and what was made is undone.
        DeferredTermination deferredTermination;

        const std::chrono::steady_clock::time_point startTime = std::chrono::steady_clock::now();
        VolumeCreator creator (*Core);
        creator.CreateVolume (options);

        try
        {
            ShowCreationProgress (ui, creator, *options, startTime);
            creator.CheckResult();
            DeferredTermination::ThrowIfRequested();

            formatVolume();
        }
        catch (...)
        {
            ReportUnfinishedVolume (ui, creator, *options);
            if (DeferredTermination::IsRequested())
                throw UserAbort (SRC_POS);
            throw;
        }

        ui.ShowInfo (options->Type == VolumeType::Hidden ? "HIDVOL_FORMAT_FINISHED_HELP" : "FORMAT_FINISHED_INFO");
    }
}
