#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>
#include <string>

namespace registration {

class DataPointsFilter;
class ErrorMinimizer;
class Inspector;
class Matcher;
class OutlierFilter;
class Transformation;
class TransformationChecker;

// Makes each module by its exact name with its settings as texts (module_parameters.hpp); names
// are listed beside their builders. An unknown name, an unknown setting or a bad value throws
// std::invalid_argument naming it.
std::unique_ptr<DataPointsFilter> makeDataPointsFilter(const std::string& name,
                                                       const ModuleParameters& parameters = {});
std::unique_ptr<Matcher> makeMatcher(const std::string& name,
                                     const ModuleParameters& parameters = {});
std::unique_ptr<OutlierFilter> makeOutlierFilter(const std::string& name,
                                                 const ModuleParameters& parameters = {});
std::unique_ptr<ErrorMinimizer> makeErrorMinimizer(const std::string& name,
                                                   const ModuleParameters& parameters = {});
std::unique_ptr<TransformationChecker> makeTransformationChecker(
    const std::string& name, const ModuleParameters& parameters = {});
std::unique_ptr<Transformation> makeTransformation(const std::string& name,
                                                   const ModuleParameters& parameters = {});
std::unique_ptr<Inspector> makeInspector(const std::string& name,
                                         const ModuleParameters& parameters = {});

}  // namespace registration
