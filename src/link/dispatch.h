// Message dispatch of the stream protocol families 4, 5 and 6.
#pragma once

#include "value/value.h"

struct Service;
struct DeviceConnection;

void family4_dispatch(DeviceConnection *device, Service *service, Value *members);
void family5_dispatch(DeviceConnection *device, Service *service, Value *members);
void family6_dispatch(DeviceConnection *device, Service *service, Value *members);
