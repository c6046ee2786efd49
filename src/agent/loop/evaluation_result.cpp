#include "agent/loop/evaluation_result.hpp"

namespace mvd {

std::string write_evaluation_result(const RuntimeEvaluationResult& result) { return codec::to_compact(result); }

}  // namespace mvd
