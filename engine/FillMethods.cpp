// RunFillJob: the method's instance does the job.
#include "FillMethods.h"

#include "CFillEngine.h"
#include "CStructureFill.h"

// Sends the job to one of two process-wide instances and hands its result back; a method other
// than Structure runs as the exact fill.
int RunFillJob(FillMethod method, IFillSurface* surface, IFillProgress* progress, const FillCompletion& done,
               const FillJobOptions& options)
{
    if (method == FillMethod::Structure)
        return CStructureFill::Instance().FillJobProc(surface, progress, done, options);
    return CFillEngine::Instance().FillJobProc(surface, progress, done, options);
}
