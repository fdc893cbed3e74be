// Compiled with the kit target alone (no plugin API include folder): each
// kit header must stand on VrxCore and the main-task interface it carries.
#include "vrx/container/Array.h"
#include "vrx/osal/MainTask.h"
#include "vrx/utils/DelegateGen.h"
#include "vrx/utils/smartptr/RefCounted.h"
#include "vrx/utils/smartptr/RefCountedPtr.h"
#include "vrx/utils/smartptr/WeakPtr.h"
