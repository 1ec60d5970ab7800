// The request types carried out beside the dispatcher of requests.cpp: the
// configuration and agent requests. Each fills `reply` (which already holds the
// envelope); failures set reply["error"]. JSON kind errors throw Json::LogicError, which
// the dispatcher turns into an "error" reply.
#pragma once

#include <json/json.h>

#include "link/requests.h"

void handleConfigInfo(const Json::Value& request, Json::Value& reply, const RequestContext& context);
void handleConfigPush(const Json::Value& request, Json::Value& reply, const RequestContext& context);
void handleAgentOperation(const Json::Value& request, Json::Value& reply,
                          const RequestContext& context);
void handleAgentStatus(const Json::Value& request, Json::Value& reply, const RequestContext& context);
void handleSaveMask(const Json::Value& request, Json::Value& reply, const RequestContext& context);
