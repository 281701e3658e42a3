"""The message catalogue: every record, enumeration and message type, as data.

Field order is wire order (compact form) and JSON member order, so never sort.
MESSAGES is in registry order; the firmware-upgrade trio sits after 0x0222.

Python value classes: besides the records flagged py_class below, the module
has two hand-written classes that mirror no catalogue record, StatusWord and
TactileSensorReading. No scalar or vector type has a value class.
"""
try:
    from .model import Field as F, Record, Enum, EnumValue
except ImportError:
    from model import Field as F, Record, Enum, EnumValue


# ---------------------------------------------------------------------------
# Description texts (JSON Schema documents carry these verbatim)
# ---------------------------------------------------------------------------

_QUATERNION_DESC = (
    "四元数（泛型精度）"
    "\n\n"
    "用于表示三维旋转，兼容 ROS geometry_msgs/Quaternion。 默认类型参数为 `f64`，`Quaternion<f32>` 用于 `Pose` 和 `FrameTransform`。"
)

_UPGRADE_STATE_INNER_DESC = (
    "升级状态（协议层原始状态）"
    "\n\n"
    "设备端与 SDK 端通信使用的原始状态枚举。 包含内部状态（如 Erasing、Ready），不直接暴露给最终用户。"
    "\n\n"
    "**注意**：用户层请使用 `kova_sdk::execute::UpgradeState`。"
)

_UPGRADE_DATA_REQUEST_DESC = (
    "升级数据请求 - SET /upgrade/data"
    "\n\n"
    "SDK 侧使用，发送固件分片到设备。"
    "\n\n"
    "# 字段说明 - `total_size`: 固件总大小（首次请求 offset=0 时必填） - `offset`: 数据在固件中的偏移量 - `data`: 固件数据分片 - `is_last`: 是否是最后一个分片"
    "\n\n"
    "# 示例"
    "\n\n"
    "``` let req = UpgradeDataRequest { total_size: 102400, /* 100KB 固件 */ offset: 0, data: first_chunk, is_last: false }; "
    "let bytes = postcard::to_vec(&req); ```"
)

_UPGRADE_STATUS_RESPONSE_DESC = (
    "升级状态响应 - GET/SUB /upgrade/status"
    "\n\n"
    "从设备获取的升级状态信息。"
    "\n\n"
    "# 字段说明 - `state`: 当前升级状态 - `progress`: 进度百分比 (0-100) - `error_code`: 错误码（仅在 state=Failed 时有值）"
)

# One paragraph: the note follows after a single space.
_ERROR_CODE_DESC = (
    "错误码（仅在 state=Failed 时有值）"
    " "
    "注意: 即使没有值也必须写出该字段，因为紧凑二进制编码需要完整的可选值。"
)

_UPGRADE_CONTROL_REQUEST_DESC = (
    "升级控制请求 - SET /upgrade_control"
    "\n\n"
    "SDK 侧使用，发送升级控制指令到设备。"
)

_EXAMPLE_OUTPUT_DESC = (
    "Example 虚拟资源输出"
    "\n\n"
    "简单的示例输出类型，包含一条消息字符串。 用于验证虚拟资源框架的可行性。"
)


# ---------------------------------------------------------------------------
# Enumerations (values in declaration order; the index is what travels)
# ---------------------------------------------------------------------------

ENUMS = [
    Enum("UpgradeAction", description="升级控制动作", values=[
        EnumValue("None", description="无操作"),
        EnumValue("Prepare", description="准备升级（擦除 Flash）"),
        EnumValue("Cancel", description="取消升级"),
    ]),
    Enum("UpgradeStateInner", description=_UPGRADE_STATE_INNER_DESC, values=[
        EnumValue("Idle", description="空闲，未在升级"),
        EnumValue("Receiving", description="接收数据中"),
        EnumValue("Upgrading", description="升级中（写入、校验）"),
        EnumValue("Rebooting", description="写入完成，即将重启"),
        EnumValue("Failed", description="升级失败"),
        EnumValue("Erasing", description="正在擦除 Flash（内部状态，不对用户暴露）"),
        EnumValue("Ready", description="擦除完成，准备接收数据（内部状态，不对用户暴露）"),
        EnumValue("Completed", description="Upgrade completed without reboot (e.g. all targets version-matched)"),
    ]),
]


# ---------------------------------------------------------------------------
# Nested records: no schema id, never travel alone. Listed so that every
# record comes after the records it embeds.
# ---------------------------------------------------------------------------

RECORDS = [
    Record("FrameHeader", module="frame_header", py_class=True, fields=[  # module inferred
        F("seq", "u32"),
        F("timestamp_us", "u64"),
        F("frame_id", "string"),
    ]),
    Record("Vector3", module="vector3", py_class=True, fields=[  # module inferred
        F("x", "f32"),
        F("y", "f32"),
        F("z", "f32"),
    ]),
    Record("Vector3F64", module="vector3_f64", py_class=True, fields=[  # module inferred
        F("x", "f64"),
        F("y", "f64"),
        F("z", "f64"),
    ]),
    # One record, two instances: Quaternion<f32> and Quaternion<f64>.
    Record("Quaternion", module="quaternion", generic=True, py_class=True,  # module inferred
           description=_QUATERNION_DESC, fields=[
        F("x", "T"),
        F("y", "T"),
        F("z", "T"),
        F("w", "T"),
    ]),
    Record("Pose", module="pose", py_class=True, fields=[  # module inferred
        F("position", "array<3,f32>"),
        F("orientation", "Quaternion<f32>"),
    ]),
    Record("MagnetometerData", module="magnetometer_data", fields=[  # module inferred
        F("magnetic_field", "Vector3"),
    ]),
    Record("TactileNodeData", module="tactile_node_data", py_class=True, fields=[  # module inferred
        F("node_id", "u8"),
        F("received", "bool"),
        F("data", "bytes"),
    ]),
    Record("EmfChannelCalibration", module="emf_channel_calibration", fields=[  # module inferred
        F("channel_id", "u8"),
        F("rx_coef", "array<3,f32>"),
        F("tx_coef", "array<3,f32>"),
        F("fixed_phase", "array<9,f32>"),
    ]),
    Record("TransferStats", module="transfer_stats", py_class=True, fields=[
        F("tx_total", "u32"),
        F("timeout_total", "u32"),
        F("tx_per_sec", "u16"),
        F("timeout_rate_pct", "u8"),
    ]),
    Record("NodeDiagnostics", module="node_diagnostics", py_class=True, fields=[
        F("node_type", "u8"),
        F("online", "u8"),
        F("ms_since_last_response", "u32"),
        F("request_total", "u32"),
        F("response_ok_total", "u32"),
        F("timeout_total", "u32"),
        F("response_rate_pct", "u8"),
        F("request_per_sec", "u16"),
    ]),
    Record("FingerCommunicationDiagnostics", module="finger_communication_diagnostics", py_class=True, fields=[
        F("tx_frame_total", "u32"),
        F("rx_frame_total", "u32"),
        F("tx_byte_total", "u32"),
        F("rx_byte_total", "u32"),
        F("crc_error_total", "u32"),
        F("frame_format_error_total", "u32"),
        F("uart_hw_error_total", "u32"),
        F("tx_frame_per_sec", "u16"),
        F("rx_frame_per_sec", "u16"),
        F("tx_kbps", "u32"),
        F("rx_kbps", "u32"),
        F("error_per_sec", "u16"),
        F("transfer_stats", "array<5,TransferStats>"),
        F("nodes", "array<5,NodeDiagnostics>"),
    ]),
    Record("PointField", module="point_field", py_class=True, fields=[  # module inferred
        F("name", "string"),
        F("offset", "u32"),
        F("type", "u8"),
    ]),
    Record("SkeletonJoint", module="skeleton_joint", py_class=True, fields=[  # module inferred
        F("name", "string"),
        F("pose", "Pose"),
        F("confidence", "f32"),
    ]),
    Record("FingertipPose", module="fingertip_pose", py_class=True, fields=[  # module inferred
        F("pose", "Pose"),
        F("confidence", "f32"),
    ]),
    Record("FrameTransform", module="frame_transform", py_class=True, fields=[  # module inferred
        F("timestamp_us", "u64"),
        F("parent_frame_id", "string"),
        F("child_frame_id", "string"),
        F("translation", "array<3,f32>"),
        F("rotation", "Quaternion<f32>"),
    ]),
    Record("FingerJointAngles", module="finger_joint_angles", py_class=True, fields=[  # module inferred
        F("angles", "array<5,f64>"),
        F("confidence", "f64"),
    ]),
]


# ---------------------------------------------------------------------------
# Message types, in registry order. A field may name a message type that
# comes later in this list (EmfPoseArray -> EmfPose, ErrorLog -> ErrorLogEntry).
# ---------------------------------------------------------------------------

MESSAGES = [
    # --- glove data: tactile, EMF, IMU, magnetometer, device log ---
    Record("TactileFrame", module="tactile_frame", schema_id=0x0100, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("data", "seq<f32>"),
    ]),
    Record("TactileRawFrame", module="tactile_raw_frame", schema_id=0x0101, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("data", "seq<u16>"),
    ]),
    Record("TactileZones", module="tactile_zones", schema_id=0x0102, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("palm", "seq<f32>"),
        F("thumb", "seq<f32>"),
        F("index", "seq<f32>"),
        F("middle", "seq<f32>"),
        F("ring", "seq<f32>"),
        F("pinky", "seq<f32>"),
    ]),
    Record("ZoneMap", module="zone_map", schema_id=0x0103, fields=[
        F("mapping", "seq<u8>"),
    ]),
    Record("EmfRawData", module="emf_raw_data", schema_id=0x0104, fields=[  # module inferred
        F("header", "FrameHeader"),
        F("data", "seq<f32>"),
    ]),
    Record("ImuData", module="imu_data", schema_id=0x0105, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("orientation", "Quaternion<f64>"),
        F("orientation_covariance", "array<9,f64>"),
        F("angular_velocity", "Vector3F64"),
        F("angular_velocity_covariance", "array<9,f64>"),
        F("linear_acceleration", "Vector3F64"),
        F("linear_acceleration_covariance", "array<9,f64>"),
    ]),
    Record("GloveMagnetometerData", module="glove_magnetometer_data", schema_id=0x0106, fields=[
        F("header", "FrameHeader"),
        F("hand_back", "MagnetometerData"),
        F("fingertip", "seq<MagnetometerData>"),
    ]),
    Record("EmfCalibrationData", module="emf_calibration_data", schema_id=0x010A, fields=[  # module inferred
        F("channels", "seq<EmfChannelCalibration>"),
    ]),
    Record("DeviceLog", module="device_log", schema_id=0x010B, fields=[  # module inferred
        F("timestamp_ms", "u64"),
        F("data", "bytes"),
    ]),

    # --- second-generation hand: joint parameters, calibration, state, buses ---
    Record("MitParam", module="mit_param", schema_id=0x0110, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("kp", "f32"),
        F("kd", "f32"),
    ]),
    Record("Enc1CalibResult", module="enc1_calib_result", schema_id=0x0114, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("success", "u8"),
        F("enc1_error_code", "u8"),
        F("verify_dc_deg", "f32"),
        F("verify_ac_deg", "f32"),
        F("electrical_zero_offset", "i32"),
        F("system_error_code", "u16"),
    ]),
    Record("JointEntry", module="joint_entry", schema_id=0x0115, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("nid", "u8"),
        F("status", "u8"),
        F("target_pos", "f32"),
        F("actual_pos", "f32"),
        F("target_vel", "f32"),
        F("actual_vel", "f32"),
        F("torque", "f32"),
        F("bcast_seq", "u32"),
    ]),
    Record("JointState", module="joint_state", schema_id=0x0116, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("cycle_id", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<JointEntry>"),
    ]),
    Record("Enc2CalibResult", module="enc2_calib_result", schema_id=0x0117, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("enc2_status", "u8"),
        F("enc2_error_code", "u8"),
        F("enc2_range_deg", "f32"),
        F("system_error_code", "u16"),
    ]),
    Record("MitParams", module="mit_params", schema_id=0x0118, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("joints", "seq<MitParam>"),
    ]),
    Record("TactileNodeArray", module="tactile_node_array", schema_id=0x0119, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("cycle_id", "u32"),
        F("nodes", "seq<TactileNodeData>"),
    ]),
    Record("HandCommunicationDiagnostics", module="hand_communication_diagnostics", schema_id=0x011A,
           payload_encode=True, py_class=True, py_rows="device", fields=[
        F("fingers", "array<5,FingerCommunicationDiagnostics>"),
    ]),
    Record("HwVersion", module="hw_version", schema_id=0x011B, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("major", "u8"),
        F("minor", "u8"),
        F("patch", "u8"),
    ]),
    Record("Enc1CalibResultVec", module="enc1_calib_result_vec", schema_id=0x011C, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("joints", "seq<Enc1CalibResult>"),
    ]),
    Record("Enc2CalibResultVec", module="enc2_calib_result_vec", schema_id=0x011F, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("joints", "seq<Enc2CalibResult>"),
    ]),

    # --- joint feedback and level-2 diagnostic streams (entry even, frame odd) ---
    Record("FbMotionEntry", module="fb_motion_entry", schema_id=0x0120, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("pos_rad_jnt_fb", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("torque_nm_jnt_fb", "f32"),
    ]),
    Record("FbMotionFrame", module="fb_motion_frame", schema_id=0x0121, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbMotionEntry>"),
    ]),
    Record("RealtimeStreamEntry", module="realtime_stream_entry", schema_id=0x0122, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("pos_rad_jnt_fb", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("effort", "f32"),
        F("current", "f32"),
        F("vbus_v_fb", "f32"),
        F("mcu_temp_c_fb", "f32"),
        F("error_code_current", "u16"),
    ]),
    Record("RealtimeStreamFrame", module="realtime_stream_frame", schema_id=0x0123, fields=[
        F("header", "FrameHeader"),
        F("num_joints", "u8"),
        F("joints", "seq<RealtimeStreamEntry>"),
    ]),
    Record("FbTrackingEntry", module="fb_tracking_entry", schema_id=0x0124, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("pos_rad_jnt_sv", "f32"),
        F("pos_rad_jnt_fb", "f32"),
        F("vel_rad_s_jnt_sv", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("torque_nm_jnt_sv", "f32"),
        F("torque_nm_jnt_fb", "f32"),
        F("vbus_v_fb", "f32"),
        F("mcu_temp_c_fb", "f32"),
        F("error_code_current", "u16"),
    ]),
    Record("FbTrackingFrame", module="fb_tracking_frame", schema_id=0x0125, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbTrackingEntry>"),
    ]),
    Record("FbDiagL2_0Entry", module="fb_diag_l2_0entry", schema_id=0x0126, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("error_code_current", "u16"),
        F("pos_source_active", "u8"),
        F("pos_rad_jnt_sv", "f32"),
        F("pos_rad_jnt_fb", "f32"),
        F("pos_rad_jnt_err", "f32"),
        F("vel_rad_s_jnt_sv", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("vel_rad_s_jnt_err", "f32"),
        F("iq_a_sv", "f32"),
        F("iq_a_fb", "f32"),
        F("iq_a_err", "f32"),
        F("vbus_v_fb", "f32"),
        F("pos_rad_jnt_enc1", "f32"),
        F("vel_rad_s_jnt_enc1", "f32"),
        F("pos_rad_jnt_enc2", "f32"),
        F("vel_rad_s_jnt_enc2", "f32"),
    ]),
    Record("FbDiagL2_0Frame", module="fb_diag_l2_0frame", schema_id=0x0127, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL2_0Entry>"),
    ]),
    Record("FbDiagL2_1Entry", module="fb_diag_l2_1entry", schema_id=0x0128, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("pos_source_active", "u8"),
        F("valid_enc1", "u8"),
        F("valid_enc2", "u8"),
        F("pos_rad_jnt_sv", "f32"),
        F("pos_rad_jnt_fb", "f32"),
        F("pos_rad_jnt_err", "f32"),
        F("pos_pulse_raw_enc1", "i32"),
        F("theta_pulse_enc1_single_offset", "u32"),
        F("pos_pulse_abs_enc1", "i32"),
        F("pos_rad_jnt_enc1", "f32"),
        F("vel_rad_s_jnt_enc1", "f32"),
        F("pos_pulse_raw_enc2", "i32"),
        F("pos_pulse_raw_reversed_enc2", "i32"),
        F("pos_pulse_abs_enc2", "i32"),
        F("pos_rad_jnt_enc2", "f32"),
        F("vel_rad_s_jnt_enc2", "f32"),
    ]),
    Record("FbDiagL2_1Frame", module="fb_diag_l2_1frame", schema_id=0x0129, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL2_1Entry>"),
    ]),
    Record("FbDiagL2_2Entry", module="fb_diag_l2_2entry", schema_id=0x012A, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("enc1_calib_error_code", "u16"),
        F("enc1_calib_state", "u8"),
        F("enc1_calib_success", "u8"),
        F("e_theta_rad_open", "f32"),
        F("e_theta_rad_enc1_use", "f32"),
        F("id_a_fb", "f32"),
        F("enc1_elec_zero_offset_rad", "f32"),
        F("enc1_verify_dc_deg", "f32"),
        F("enc1_verify_ac_deg", "f32"),
        F("enc2_calib_error_code", "u16"),
        F("enc2_calib_status", "u8"),
        F("enc2_calib_valid", "u8"),
        F("pos_rad_jnt_enc1", "f32"),
        F("pos_rad_jnt_enc2", "f32"),
        F("enc2_calib_bias_deg", "f32"),
        F("iq_a_fb", "f32"),
        F("enc2_offset_raw", "i32"),
        F("enc2_range_deg", "f32"),
        F("enc2_backlash_deg", "f32"),
    ]),
    Record("FbDiagL2_2Frame", module="fb_diag_l2_2frame", schema_id=0x012B, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL2_2Entry>"),
    ]),
    Record("FbDiagL2_3Entry", module="fb_diag_l2_3entry", schema_id=0x012C, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("pos_rad_jnt_sv", "f32"),
        F("pos_rad_jnt_fb", "f32"),
        F("vel_rad_s_jnt_sv", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("torque_nm_jnt_sv", "f32"),
        F("torque_nm_jnt_fb", "f32"),
        F("iq_a_sv", "f32"),
        F("iq_a_fb", "f32"),
    ]),
    Record("FbDiagL2_3Frame", module="fb_diag_l2_3frame", schema_id=0x012D, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL2_3Entry>"),
    ]),

    # --- level-3 diagnostic and scope streams ---
    Record("FbDiagL3_0Entry", module="fb_diag_l3_0entry", schema_id=0x012E, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("enc1_calib_error_code", "u16"),
        F("enc1_calib_state", "u8"),
        F("e_theta_rad_open", "f32"),
        F("e_theta_rad_enc1_use", "f32"),
        F("e_theta_rad_active", "f32"),
        F("enc1_calib_err_raw", "i32"),
        F("enc1_calib_err_wrap", "i32"),
        F("vd_v_out", "f32"),
        F("vq_v_out", "f32"),
        F("id_a_fb", "f32"),
        F("iq_a_fb", "f32"),
        F("i_u_a_fb", "f32"),
        F("i_v_a_fb", "f32"),
        F("i_w_a_fb", "f32"),
        F("pos_pulse_raw_enc1", "i32"),
        F("enc1_elec_zero_offset_rad", "f32"),
        F("enc1_verify_dc_deg", "f32"),
        F("enc1_verify_ac_deg", "f32"),
        F("pos_pulse_raw_enc2", "i32"),
        F("pos_rad_jnt_enc2", "f32"),
        F("enc1_calib_success", "u8"),
        F("enc1_calib_dir_reversed", "u8"),
        F("enc1_e_theta_valid", "u8"),
    ]),
    Record("FbDiagL3_0Frame", module="fb_diag_l3_0frame", schema_id=0x012F, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL3_0Entry>"),
    ]),
    Record("FbDiagL3_1Entry", module="fb_diag_l3_1entry", schema_id=0x0130, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("enc2_calib_error_code", "u16"),
        F("enc2_calib_status", "u8"),
        F("enc2_calib_valid", "u8"),
        F("enc1_calib_success", "u8"),
        F("enc2_dir_reversed", "u8"),
        F("pos_rad_jnt_enc1", "f32"),
        F("pos_rad_jnt_enc2", "f32"),
        F("enc2_calib_bias_deg", "f32"),
        F("vel_rad_s_jnt_fb", "f32"),
        F("iq_a_fb", "f32"),
        F("pos_pulse_raw_enc1", "i32"),
        F("pos_pulse_raw_enc2", "i32"),
        F("pos_pulse_raw_reversed_enc2", "i32"),
        F("pos_pulse_abs_enc2", "i32"),
        F("enc2_offset_raw", "i32"),
        F("enc2_range_deg", "f32"),
        F("enc2_backlash_deg", "f32"),
        F("enc2_max_travel_deg", "f32"),
        F("enc2_usable_pos_up_deg", "f32"),
        F("enc2_usable_pos_down_deg", "f32"),
    ]),
    Record("FbDiagL3_1Frame", module="fb_diag_l3_1frame", schema_id=0x0131, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL3_1Entry>"),
    ]),
    Record("FbDiagL3_2Entry", module="fb_diag_l3_2entry", schema_id=0x0132, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("e_theta_rad_active", "f32"),
        F("e_vel_rad_s", "f32"),
        F("e_freq_hz", "f32"),
        F("id_a_sv", "f32"),
        F("id_a_fb", "f32"),
        F("id_a_err", "f32"),
        F("iq_a_sv", "f32"),
        F("iq_a_fb", "f32"),
        F("iq_a_err", "f32"),
        F("i_alpha_a_fb", "f32"),
        F("i_beta_a_fb", "f32"),
        F("i_mag_a_fb", "f32"),
        F("vd_v_out", "f32"),
        F("vq_v_out", "f32"),
        F("v_alpha_v_out", "f32"),
        F("v_beta_v_out", "f32"),
        F("v_mag_duty_pct", "f32"),
        F("duty_u", "f32"),
        F("duty_v", "f32"),
        F("duty_w", "f32"),
        F("vbus_v_fb", "f32"),
    ]),
    Record("FbDiagL3_2Frame", module="fb_diag_l3_2frame", schema_id=0x0133, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<FbDiagL3_2Entry>"),
    ]),
    Record("VofaEntry10", module="vofa_entry10", schema_id=0x0134, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("ch", "array<10,f32>"),
    ]),
    Record("VofaFrame10", module="vofa_frame10", schema_id=0x0135, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<VofaEntry10>"),
    ]),
    Record("VofaEntry16", module="vofa_entry16", schema_id=0x0136, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("ch", "array<16,f32>"),
    ]),
    Record("VofaFrame16", module="vofa_frame16", schema_id=0x0137, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<VofaEntry16>"),
    ]),
    Record("VofaEntry20", module="vofa_entry20", schema_id=0x0138, fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("ch", "array<20,f32>"),
    ]),
    Record("VofaFrame20", module="vofa_frame20", schema_id=0x0139, fields=[
        F("seq", "u32"),
        F("num_joints", "u8"),
        F("joints", "seq<VofaEntry20>"),
    ]),

    # --- joint commands, limits, modes, errors, derived state/diagnostics ---
    Record("JointCommand", module="joint_command", schema_id=0x013A, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("position", "f32"),
        F("velocity", "f32"),
        F("effort", "f32"),
    ]),
    Record("JointCommandFrame", module="joint_command_frame", schema_id=0x013B, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("seq", "u32"),
        F("joints", "array<20,JointCommand>"),
    ]),
    Record("PositionCmd", module="position_cmd", schema_id=0x013C, fields=[
        F("pos_rad_jnt_sv", "f32"),
    ]),
    Record("PositionCmdFrame", module="position_cmd_frame", schema_id=0x013D, fields=[
        F("seq", "u32"),
        F("joints", "array<20,PositionCmd>"),
    ]),
    Record("VelocityCmd", module="velocity_cmd", schema_id=0x013E, fields=[
        F("vel_rad_s_jnt_sv", "f32"),
    ]),
    Record("VelocityCmdFrame", module="velocity_cmd_frame", schema_id=0x013F, fields=[
        F("seq", "u32"),
        F("joints", "array<20,VelocityCmd>"),
    ]),
    Record("TorqueCmd", module="torque_cmd", schema_id=0x0140, fields=[
        F("iq_a_sv", "f32"),
    ]),
    Record("TorqueCmdFrame", module="torque_cmd_frame", schema_id=0x0141, fields=[
        F("seq", "u32"),
        F("joints", "array<20,TorqueCmd>"),
    ]),
    Record("CurrentCmd", module="current_cmd", schema_id=0x0142, fields=[
        F("iq_a_sv", "f32"),
    ]),
    Record("CurrentCmdFrame", module="current_cmd_frame", schema_id=0x0143, fields=[
        F("seq", "u32"),
        F("joints", "array<20,CurrentCmd>"),
    ]),
    Record("EffortLimitVec", module="effort_limit_vec", schema_id=0x0144, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("joints", "seq<f32>"),
    ]),
    # Raw mode bytes, not the ControlMode enumeration: unknown modes pass through.
    Record("ControlModeVec", module="control_mode_vec", schema_id=0x0145, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("joints", "seq<u8>"),
    ]),
    Record("ErrorStatus", module="error_status", schema_id=0x0146, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("warning", "u16"),
        F("deferred_stop", "u16"),
        F("immediate_stop", "u16"),
        F("fatal", "u16"),
    ]),
    Record("ErrorLog", module="error_log", schema_id=0x0147, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("entries", "seq<ErrorLogEntry>"),
    ]),
    Record("ErrorLogEntry", module="error_log_entry", schema_id=0x0148, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("error_code", "u16"),
        F("flags", "u8"),
        F("timestamp_us", "u64"),
        F("uptime_us", "u64"),
    ]),
    Record("JointStateEntry", module="joint_state_entry", schema_id=0x0149, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("nid", "u8"),
        F("position", "f32"),
        F("velocity", "f32"),
        F("effort", "f32"),
    ]),
    Record("JointStateFrame", module="joint_state_frame", schema_id=0x014A, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("num_joints", "u8"),
        F("joints", "seq<JointStateEntry>"),
    ]),
    Record("JointDiagnosticsEntry", module="joint_diagnostics_entry", schema_id=0x014B, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("nid", "u8"),
        F("status_word", "u32"),
        F("current", "f32"),
        F("vbus_v_fb", "f32"),
        F("mcu_temp_c_fb", "f32"),
        F("error_code_current", "u16"),
    ]),
    Record("JointDiagnosticsFrame", module="joint_diagnostics_frame", schema_id=0x014C, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("num_joints", "u8"),
        F("joints", "seq<JointDiagnosticsEntry>"),
    ]),

    # --- first-generation hand and its tactile glove module ---
    Record("HandJointState", module="hand_joint_state", schema_id=0x0211, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("header", "FrameHeader"),
        F("position", "seq<f64>"),
        F("velocity", "seq<f64>"),
        F("effort", "seq<f64>"),
    ]),
    Record("HandJointCommand", module="hand_joint_command", schema_id=0x0212, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("seq", "u32"),
        F("position", "seq<f64>"),
        F("velocity", "seq<f64>"),
        F("effort", "seq<f64>"),
    ]),
    Record("TactileStatus", module="tactile_status", schema_id=0x0215, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("state", "u8"),
        F("last_frame_age_ms", "u32"),
    ]),
    Record("TactileGloveFrame", module="tactile_glove_frame", schema_id=0x0220, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("handedness", "u8"),
        F("sequence", "u32"),
        F("timestamp_ms", "u32"),
        F("pressure", "seq<f32>"),
    ]),
    Record("TactileDiagnostics", module="tactile_diagnostics", schema_id=0x0221, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("uptime_ms", "u32"),
        F("frame_count", "u64"),
        F("crc_err_count", "u32"),
        F("dropout_count", "u32"),
        F("usb_reset_count", "u32"),
    ]),
    Record("TactileDeviceInfo", module="tactile_device_info", schema_id=0x0222, payload_encode=True, py_class=True, py_rows="device", fields=[
        F("serial", "string"),
        F("hw_revision", "array<4,u8>"),
        F("fw_version", "array<4,u8>"),
    ]),

    # --- firmware upgrade: compact form only; the host writes the requests
    #     and only reads the status ---
    Record("UpgradeDataRequest", module="upgrade_data_request", schema_id=0x0107,  # module inferred
           decode=False, json=False, description=_UPGRADE_DATA_REQUEST_DESC, fields=[
        F("total_size", "u32", default=0, description="固件总大小（首次请求时必填，后续请求可为 0）"),
        F("offset", "u32", description="数据在固件中的偏移量"),
        F("data", "bytes", description="固件数据分片"),
        F("is_last", "bool", description="是否是最后一个分片"),
    ]),
    Record("UpgradeStatusResponse", module="upgrade_status_response", schema_id=0x0108,  # module inferred
           json=False, description=_UPGRADE_STATUS_RESPONSE_DESC, fields=[
        F("state", "UpgradeStateInner", description="升级状态"),
        F("progress", "u8", description="进度百分比 (0-100)"),
        F("error_code", "optional<u16>", description=_ERROR_CODE_DESC),
    ]),
    Record("UpgradeControlRequest", module="upgrade_control_request", schema_id=0x0109,  # module inferred
           decode=False, json=False, description=_UPGRADE_CONTROL_REQUEST_DESC, fields=[
        F("action", "UpgradeAction", description="控制动作"),
        F("total_size", "u32", description="固件总大小（Prepare 时必填）"),
    ]),

    # --- host-computed outputs ---
    Record("EmfPoseArray", module="emf_pose_array", schema_id=0x8001, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("poses", "seq<EmfPose>"),
    ]),
    Record("EmfPose", module="emf_pose", schema_id=0x8002, py_class=True, fields=[  # module inferred
        F("pose", "Pose"),
        F("confidence", "f32"),
    ]),
    Record("FingertipPoses", module="fingertip_poses", schema_id=0x8003, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("poses", "seq<FingertipPose>"),
    ]),
    Record("FrameTransforms", module="frame_transforms", schema_id=0x8004, py_class=True, py_rows="computed", fields=[
        F("transforms", "seq<FrameTransform>"),
    ]),
    Record("HandJointAngles", module="hand_joint_angles", schema_id=0x8005, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("fingers", "seq<FingerJointAngles>"),
    ]),
    Record("HandSkeleton", module="hand_skeleton", schema_id=0x8006, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("joints", "seq<SkeletonJoint>"),
    ]),
    Record("PointCloud", module="point_cloud", schema_id=0x8007, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("frame_id", "string"),
        F("point_stride", "u32"),
        F("fields", "seq<PointField>"),
        F("data", "bytes"),
    ]),
    Record("TactileBinary", module="tactile_binary", schema_id=0x8101, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("data", "seq<f32>"),
    ]),
    Record("TactileResidual", module="tactile_residual", schema_id=0x8102, py_class=True, py_rows="computed", fields=[
        F("header", "FrameHeader"),
        F("data", "seq<f32>"),
    ]),
    # Encoded by its producer only; never decoded, no JSON form.
    Record("ExampleOutput", module="example_output", schema_id=0x9001,  # module inferred
           decode=False, json=False, description=_EXAMPLE_OUTPUT_DESC, fields=[
        F("message", "string", description="输出消息"),
    ]),
]
