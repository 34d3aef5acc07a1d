//===- ModelConfig.cpp - The configuration text of a model container ------===//
//
// The document describes the compiled model as one network node with its
// input and output tensors ("norm_tensor"), their shapes and quantisation
// labels, and how they connect to the node.
//
//===----------------------------------------------------------------------===//
#include "CompactJson.h"
#include "ModelBuild.h"

#include <qelv/Logging.h>
#include <qelv/QELVModel.h>

namespace qelv {

namespace {

cjson::Value tensorEntry(const std::string& pLeft, int32_t pLeftId, int32_t pRightId,
                         bool pConnection) {
  cjson::Value entry = cjson::Value::object();
  entry["left"] = pLeft;
  entry["left_tensor_id"] = pLeftId;
  if (pConnection) {
    entry["node_id"] = 0;
    cjson::Value& right = entry["right_tensor"];
    right["tensor_id"] = pRightId;
    right["type"] = "norm_tensor";
  } else {
    entry["right"] = "norm_tensor";
    entry["right_tensor_id"] = pRightId;
  }
  return entry;
}

} // namespace

bool buildConfigJson(const QELVModel& pModel, cjson::Value& pOut) {
  if (pModel.subGraphs.size() != 1 || !pModel.subGraphs.front()) {
    QELV_LOG_E("Unsupport subgraphs in qelv greater than 1");
    return false;
  }
  const QELVSubGraph& graph = *pModel.subGraphs.front();
  std::vector<int32_t> indexes = graph.inputs;
  indexes.insert(indexes.end(), graph.outputs.begin(), graph.outputs.end());
  for (int32_t index : indexes) {
    if (index < 0 || static_cast<size_t>(index) >= graph.tensors.size() || !graph.tensors[index]) {
      QELV_LOG_E("the model's input or output index %d names no tensor", index);
      return false;
    }
  }

  const int32_t inputs = static_cast<int32_t>(graph.inputs.size());
  const int32_t outputs = static_cast<int32_t>(graph.outputs.size());
  cjson::Value doc = cjson::Value::object();
  doc["target_platform"].append(pModel.targetPlatform);
  doc["name"] = "qelv model";
  doc["version"] = pModel.toolkitVersion;
  doc["network_platform"] = pModel.frameworkName;
  doc["ori_network_platform"] = pModel.frameworkName;
  doc["input_num"] = inputs;
  doc["output_num"] = outputs;
  doc["node_num"] = 1;

  cjson::Value node = cjson::Value::object();
  node["input_num"] = inputs;
  node["lid"] = "npu_network_bin_graph";
  node["name"] = "nnbg";
  node["nn"]["nbg"]["type"] = "QELV_OP_NNBG";
  node["op"] = "QELV_OP_NNBG";
  node["output_num"] = outputs;
  node["uid"] = 0;
  doc["nodes"].append(node);
  doc["virtual_tensor"] = cjson::Value::array();
  doc["const_tensor"] = cjson::Value::array();
  doc["norm_tensor_num"] = inputs + outputs;
  cjson::Value& norm = doc["norm_tensor"] = cjson::Value::array();

  for (size_t k = 0; k < indexes.size(); ++k) {
    const QELVTensor& t = *graph.tensors[indexes[k]];
    cjson::Value desc = cjson::Value::object();
    desc["dim_num"] = static_cast<int32_t>(t.preLayoutDims.size());
    cjson::Value& dtype = desc["dtype"];
    dtype["qnt_method"] = t.attr2;
    dtype["qnt_type"] = t.attr3;
    dtype["vx_type"] = t.attr3;
    cjson::Value& size = desc["size"] = cjson::Value::array();
    for (int32_t d : t.preLayoutDims)
      size.append(d);
    desc["tensor_id"] = static_cast<int32_t>(k);
    desc["url"] = t.name;
    norm.append(desc);
  }

  for (bool connection : {true, false}) {
    cjson::Value& list = doc[connection ? "connection" : "graph"];
    for (int32_t i = 0; i < inputs; ++i)
      list.append(tensorEntry("input", i, i, connection));
    for (int32_t j = 0; j < outputs; ++j)
      list.append(tensorEntry("output", j, inputs + j, connection));
  }
  pOut = doc;
  return true;
}

std::string QELVModel::buildConfigText(const std::string& pModelDigest) const {
  cjson::Value config;
  if (buildConfigJson(*this, config) && !pModelDigest.empty())
    config["model_digest"] = pModelDigest;
  return config.str();
}

} // namespace qelv
