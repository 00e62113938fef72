// RunFillJob: the method's instance does the job.
#include "FillMethods.h"

#include "CFillEngine.h"
#include "CStructureFill.h"

namespace {

struct MethodName
{
    const char* name;
    FillMethod method;
};

// Both lookups below scan this table, so an enumerator without a row here has no name and cannot
// be chosen by one.
constexpr MethodName kMethods[] = {
    {"exact", FillMethod::Exact},
    {"structure", FillMethod::Structure},
};

} // namespace

const char* FillMethodName(FillMethod method)
{
    for (const MethodName& entry : kMethods)
        if (entry.method == method)
            return entry.name;
    return nullptr;
}

bool FillMethodNamed(std::string_view name, FillMethod* method)
{
    // The match is whole and case-sensitive: "Exact" fails, and *method then keeps the caller's
    // value.
    for (const MethodName& entry : kMethods)
        if (name == entry.name) {
            *method = entry.method;
            return true;
        }
    return false;
}

int RunFillJob(FillMethod method, IFillSurface* surface, IFillProgress* progress, const FillCompletion& done,
               const FillJobOptions& options)
{
    if (method == FillMethod::Structure)
        return CStructureFill::Instance().FillJobProc(surface, progress, done, options);
    // Any value but Structure lands here, even one outside the enumeration, for which
    // FillMethodName returns nullptr.
    return CFillEngine::Instance().FillJobProc(surface, progress, done, options);
}
