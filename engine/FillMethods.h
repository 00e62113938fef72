// The fill methods a job can use, and the one call that runs a job by method.
#pragma once

#include <string_view>

#include "FillJob.h"

enum class FillMethod
{
    Exact,       // CFillEngine: single pixels, texture kept exactly (the default)
    Structure,   // CStructureFill: patches over a pyramid, edges and lines continued
};

// Runs a job of the method on its process-wide instance, with the contract
// of FillJob.h: done is called exactly once, last.
// The method's name in recipes and on the command line; nullptr for a
// value outside the enumeration.
const char* FillMethodName(FillMethod method);
// The method of that name; false for any other text.
bool FillMethodNamed(std::string_view name, FillMethod* method);

int RunFillJob(FillMethod method, IFillSurface* surface, IFillProgress* progress, const FillCompletion& done,
               const FillJobOptions& options = {});
