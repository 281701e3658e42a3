#!/usr/bin/env python3
"""Writes the built-in base hand URDF (tx-base form, right hand) to stdout.

The output is embedded in the library as api/base_hand_urdf.inc; regenerate with
  python3 calibration/tools/gen_base_hand_urdf.py --inc > calibration/api/base_hand_urdf.inc
"""
import sys


def f10(v):
    return "%.10f" % (v + 0.0)


def xyz10(x, y, z):
    return " ".join(f10(v) for v in (x, y, z))


ZERO3 = xyz10(0, 0, 0)
LIMIT = '<limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />'
COLORS = ["0.8 0.2 0.2 1", "0.2 0.8 0.2 1", "0.2 0.2 0.8 1", "0.9 0.6 0.1 1", "0.7 0.2 0.8 1"]
PREFIX = ["thumb", "index_finger", "middle_finger", "ring_finger", "pinky"]
WORD = ["thumb", "index", "middle", "ring", "pinky"]
META = [
    "0.0400000000 0.0000000000 -0.0290000000",
    "0.0250000000 -0.0004250474 -0.0760000000",
    "0.0050000000 -0.0004322340 -0.0790000000",
    "-0.0130000000 -0.0004904035 -0.0700000000",
    "-0.0330000000 -0.0005110676 -0.0620000000",
]
BONES = [
    (0.0400, 0.0340, 0.0250),
    (0.0441, 0.0228, 0.0210),
    (0.0455, 0.0260, 0.0225),
    (0.0457, 0.0260, 0.0218),
    (0.0330, 0.0180, 0.0210),
]
PALM = [
    ("0.0200000000 0.0000000000 -0.0145000000", "3.1415926536 0.9434881345 3.1415926536", "0.0494064773"),
    ("0.0125000000 -0.0002125237 -0.0380000000", "3.1359999830 0.3177933637 3.1066959231", "0.0800073788"),
    ("0.0025000000 -0.0002161170 -0.0395000000", "3.1361213917 0.0632058884 2.9689548475", "0.0791592498"),
    ("-0.0065000000 -0.0002452017 -0.0350000000", "3.1345870039 -0.1836179208 -3.0655367217", "0.0711985990"),
    ("-0.0165000000 -0.0002555338 -0.0310000000", "3.1333498145 -0.4891057153 -3.1085643437", "0.0702371781"),
]

out = []


def line(depth, text):
    out.append("  " * depth + text)


def visual(name, shape, mat, rgba, origin=None):
    line(2, '<visual name="%s">' % name)
    if origin is not None:
        line(3, '<origin xyz="%s" rpy="%s" />' % origin)
    line(3, "<geometry>")
    line(4, shape)
    line(3, "</geometry>")
    line(3, '<material name="%s">' % mat)
    line(4, '<color rgba="%s" />' % rgba)
    line(3, "</material>")
    line(2, "</visual>")


def link(name, visuals):
    line(1, '<link name="%s">' % name)
    for v in visuals:
        visual(*v[:4], origin=v[4] if len(v) > 4 else None)
    line(1, "</link>")


def joint(name, jtype, parent, child, xyz, rpy=None, axis=None):
    line(1, '<joint name="%s" type="%s">' % (name, jtype))
    line(2, '<parent link="%s" />' % parent)
    line(2, '<child link="%s" />' % child)
    if rpy is None:
        line(2, '<origin xyz="%s" />' % xyz)
    else:
        line(2, '<origin xyz="%s" rpy="%s" />' % (xyz, rpy))
    if axis is not None:
        line(2, '<axis xyz="%s" />' % axis)
        line(2, LIMIT)
    line(1, "</joint>")


def dot(name, color):
    return (name + "_dot", '<sphere radius="0.005" />', name + "_mat", color)


def bone_line(name, length, color):
    return (name + "_line", '<cylinder radius="0.0015" length="%s" />' % f10(length), name + "_line_mat", color,
            (xyz10(0, 0, -length / 2), ZERO3))


link("emf_tx", [("emf_tx_body", '<box size="0.020 0.005 0.021" />', "emf_tx_mat", "0.82 0.47 0.47 0.85")])
joint("emf_tx_to_wrist", "fixed", "emf_tx", "wrist", "0.0000000000 0.0300000000 0.0450000000", ZERO3)
wrist_visuals = [("wrist_dot", '<sphere radius="0.007" />', "wrist_mat", "0.5 0.5 0.5 1")]
for i, (xyz, rpy, length) in enumerate(PALM):
    wrist_visuals.append(("wrist_palm_%d" % i, '<cylinder radius="0.0015" length="%s" />' % length,
                          "wrist_palm_%d_mat" % i, COLORS[i], (xyz, rpy)))
link("wrist", wrist_visuals)

for f in range(5):
    p, c, (bp, bm, bd) = PREFIX[f], COLORS[f], BONES[f]
    nail = ("%s_nail" % p, '<box size="0.0056 0.009 0.0006" />', "nail_mat", "0.94 0.82 0.75 0.9",
            ("0 -0.002 0", "-1.5707963268 0 0"))
    link(p + "_metacarpal", [dot(p + "_metacarpal", c)])
    if f == 0:
        joint("thumb_metacarpal_fixed", "fixed", "wrist", "thumb_metacarpal", META[0],
              "0.0000000000 -0.0610865238 0.0000000000")
        link("thumb_proximal_rot", [dot("thumb_proximal_rot", c)])
        joint("thumb_cmc_rot", "revolute", "thumb_metacarpal", "thumb_proximal_rot", "0 0 0",
              "0.0000000000 0.0000000000 0.7853981634", "0 0 1")
        link("thumb_proximal_abd", [dot("thumb_proximal_abd", c)])
        joint("thumb_cmc_flex", "revolute", "thumb_proximal_rot", "thumb_proximal_abd", "0 0 0", None, "1 0 0")
        link("thumb_proximal", [dot("thumb_proximal", c), bone_line("thumb_proximal", bp, c)])
        joint("thumb_cmc_abd", "revolute", "thumb_proximal_abd", "thumb_proximal", "0 0 0", None, "0 1 0")
        link("thumb_middle", [dot("thumb_middle", c), bone_line("thumb_middle", bm, c)])
        joint("thumb_mcp", "revolute", "thumb_proximal", "thumb_middle", xyz10(0, 0, -bp), None, "1 0 0")
        link("thumb_distal", [dot("thumb_distal", c), bone_line("thumb_distal", bd, c)])
        joint("thumb_ip", "revolute", "thumb_middle", "thumb_distal", xyz10(0, 0, -bm), None, "1 0 0")
    else:
        joint(p + "_metacarpal_fixed", "fixed", "wrist", p + "_metacarpal", META[f], ZERO3)
        link(p + "_proximal_abd", [dot(p + "_proximal_abd", c)])
        joint(p + "_mcp_flex", "revolute", p + "_metacarpal", p + "_proximal_abd", "0 0 0", None, "1 0 0")
        link(p + "_proximal", [dot(p + "_proximal", c), bone_line(p + "_proximal", bp, c)])
        joint(p + "_mcp_abd", "revolute", p + "_proximal_abd", p + "_proximal", "0 0 0.0000000000", None, "0 1 0")
        link(p + "_middle", [dot(p + "_middle", c), bone_line(p + "_middle", bm, c)])
        joint(p + "_pip", "revolute", p + "_proximal", p + "_middle", xyz10(0, 0, -bp), None, "1 0 0")
        link(p + "_distal", [dot(p + "_distal", c), bone_line(p + "_distal", bd, c)])
        joint(p + "_dip", "revolute", p + "_middle", p + "_distal", xyz10(0, 0, -bm), None, "1 0 0")
    link(p + "_tip", [dot(p + "_tip", c), nail])
    joint(p + "_tip_fixed", "fixed", p + "_distal", p + "_tip", xyz10(0, 0, -bd))

for f in range(5):
    s = WORD[f]
    link(s + "_rx_coil", [
        (s + "_rx_coil_body", '<cylinder radius="0.003" length="0.002" />', s + "_rx_coil_mat",
         "0.82 0.47 0.47 0.85", ("0 0 0", "1.5707963268 0 0")),
        (s + "_rx_coil_winding", '<cylinder radius="0.002" length="0.0004" />', "rx_coil_winding_mat",
         "0.67 0.33 0.33 1", ("0 0 0", "1.5707963268 0 0")),
    ])
    joint(s + "_rx_coil_fixed", "fixed", PREFIX[f] + "_tip", s + "_rx_coil", "0.0000000000 -0.0050000000 0.0050000000")

for f in range(5):
    s = WORD[f]
    for kind, xyz, rgba in (("fingerpad", "0.0000000000 0.0050000000 0.0020000000", "1 0.6 0 0.85"),
                            ("fingertip", "0.0000000000 0.0020000000 -0.0020000000", "1 1 0 0.9")):
        name = "%s_%s_cp" % (s, kind)
        link(name, [(name + "_dot", '<sphere radius="0.0030000000" />', name + "_mat", rgba, ("0 0 0", "0 0 0"))])
        joint(name + "_fixed", "fixed", PREFIX[f] + "_tip", name, xyz, ZERO3)

text = "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n" + "\n".join(out) + "\n</robot>"
if "--inc" in sys.argv:
    sys.stdout.write("// Generated by calibration/tools/gen_base_hand_urdf.py; do not edit.\n")
    sys.stdout.write('R"urdf(' + text + ')urdf"\n')
else:
    sys.stdout.write(text)
