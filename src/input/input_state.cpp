/*
 * Creates the service's Input on first use, so every later caller shares it.
 */
#include "input/input_state.h"

#include "core/service.h"

Input &input_of(Service *service) {
  if (!service->input) service->input = make_part<Input>();
  return *service->input;
}
