// The ids of the Java objects that describe gateways.
#pragma once

#include <jni.h>

#include "jni/support/fields_info.h"

namespace vesk::fs::jni {

// The addresses and the port of one gateway.
struct IPPortFieldsInfo : FieldsInfo<IPPortFieldsInfo> {
  static constexpr char kClassName[] = "com/vesk/fs/jni/IPPort";
  static constexpr char kNoClassComplaint[] = "IPPortFieldsInfo: Unable to obtain the IPPort class";
  static constexpr bool kRemembersFailure = true;

  Method<void()> JMID_Ctor{
      this, "<init>", "()V",
      "IPPortFieldsInfo: Unable to obtain constructor of the IPPort class from Java"};
  Field<jintArray> JFID_ips{
      this, "ips", "[I",
      "IPPortFieldsInfo: Unable to obtain hosts field ID of the IPPort class from Java"};
  Field<jint> JFID_port{
      this, "port", "I",
      "IPPortFieldsInfo: Unable to obtain port field ID of the IPPort class from Java"};
};

// Where a list of gateways has come from.
struct GatewaySourceFieldsInfo : FieldsInfo<GatewaySourceFieldsInfo> {
  static constexpr char kClassName[] = "com/vesk/fs/jni/GatewaySource";
  static constexpr char kNoClassComplaint[] =
      "GatewaySourceFieldsInfo: Unable to obtain the GatewaySourceFieldsInfo class";
  static constexpr bool kRemembersFailure = true;

  Method<void()> JMID_Ctor{this, "<init>", "()V",
                           "GatewaySourceFieldsInfo: Unable to obtain constructor of the "
                           "GatewaySourceFieldsInfo class from Java"};
  Field<jint> JFID_source{this, "source", "I",
                          "GatewaySourceFieldsInfo: Unable to obtain source field ID of the "
                          "GatewaySourceFieldsInfo class from Java"};
};

}  // namespace vesk::fs::jni
