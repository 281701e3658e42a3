"""The manager's SDK user methods: records, the registry edits and their refusals, switching and
deleting the current user. Each run has a home directory of its own."""
from read_support import run_ok

KEYS = ["user_id", "display_name", "description", "is_default", "created_at", "updated_at", "external_id"]
I = "Internal error: "


def test_user_methods(tmp_path):
    [got] = run_ok(tmp_path, """
        import pathlib
        m = SdkManager.instance()
        home = pathlib.Path.home()
        has_dir = lambda uid: any(p.is_dir() for p in home.rglob(uid))
        out = {"fresh": [m.current_user(), m.list_users()]}
        a = m.create_user("  Alice  ", description=" d ", external_id="   ")
        b = m.create_user("Bob", external_id="ext-1")
        out["a"], out["a_dir"] = a, has_dir(a["user_id"])
        calls = {
            "blank": lambda: m.create_user("   "),
            "name taken": lambda: m.create_user("Alice"),
            "default name taken": lambda: m.create_user("Default"),
            "external taken": lambda: m.create_user("Carol", external_id=" ext-1 "),
            "keyword only": lambda: m.create_user("Carol", "text"),
            "update default": lambda: m.update_user(""),
            "external conflict": lambda: m.update_user(a["user_id"], external_id="x", clear_external_id=True),
            "description conflict": lambda: m.update_user("", description="x", clear_description=True),
            "unknown, name taken": lambda: m.update_user("u_nope", display_name="Bob"),
            "unknown, blank name": lambda: m.update_user("u_nope", display_name="  "),
            "unknown, external taken": lambda: m.update_user("u_nope", external_id="ext-1"),
            "unknown": lambda: m.update_user("u_nope"),
            "external taken on update": lambda: m.update_user(a["user_id"], external_id="ext-1"),
            "delete unknown": lambda: m.delete_user("u_nope"),
            "delete default": lambda: m.delete_user(""),
            "switch unknown": lambda: m.switch_user("u_nope"),
            "clear flag not bool": lambda: m.update_user(a["user_id"], clear_description=1),
        }
        out["errors"] = {k: outcome(f) for k, f in calls.items()}
        out["names"] = [u["display_name"] for u in m.list_users()]
        out["same name"] = m.update_user(a["user_id"], display_name=" Alice ")["display_name"]
        out["blank external removes"] = m.update_user(b["user_id"], external_id="  ", description=" new ")
        out["cleared"] = m.update_user(b["user_id"], clear_description=True)["description"]
        out["switch"] = m.switch_user(user_id=b["user_id"])["user_id"] == b["user_id"]
        out["current"] = m.current_user()["user_id"] == b["user_id"]
        out["delete"] = m.delete_user(b["user_id"])
        out["after"] = [m.current_user()["is_default"], [u["display_name"] for u in m.list_users()],
                        has_dir(b["user_id"])]
        out["default"] = m.switch_to_default_user()["user_id"]
        emit(out)
        """)
    current, listed = got["fresh"]
    assert list(current) == KEYS and current["user_id"] == "" and current["display_name"] == "Default"
    assert current["is_default"] is True and current["description"] is None
    assert [u["display_name"] for u in listed] == ["Default"]

    a = got["a"]
    assert list(a) == KEYS
    assert a["user_id"].startswith("u_") and len(a["user_id"]) == 34
    assert (a["display_name"], a["description"], a["external_id"], a["is_default"]) == ("Alice", "d", None, False)
    assert a["created_at"] == a["updated_at"] and got["a_dir"]

    e = got["errors"]
    want = {
        "blank": I + "user display_name must not be empty",
        "name taken": I + "SDK user display_name 'Alice' already exists",
        "default name taken": I + "SDK user display_name 'Default' already exists",  # the registry lists it
        "external taken": I + "external_id 'ext-1' is already bound to an SDK user",
        "update default": I + "default SDK user cannot be modified",
        "external conflict": "external_id and clear_external_id cannot be used together",
        "description conflict": "description and clear_description cannot be used together",
        # the clashes with other users come before the unknown user
        "unknown, name taken": I + "SDK user display_name 'Bob' already exists",
        "unknown, external taken": I + "external_id 'ext-1' is already bound to an SDK user",
        "unknown, blank name": I + "user display_name must not be empty",
        "unknown": I + "SDK user 'u_nope' not found",
        "external taken on update": I + "external_id 'ext-1' is already bound to an SDK user",
        "delete unknown": I + "SDK user 'u_nope' not found",
        "delete default": I + "default SDK user cannot be deleted",
        "switch unknown": I + "SDK user 'u_nope' not found",
    }
    for case, text in want.items():
        assert e[case] == ["raise", "KovaException", text], case
    assert e["keyword only"][:2] == ["raise", "TypeError"]
    assert e["clear flag not bool"][:2] == ["raise", "TypeError"]
    assert got["names"] == ["Default", "Alice", "Bob"]  # the refused edits changed nothing

    assert got["same name"] == "Alice"
    upd = got["blank external removes"]
    assert (upd["external_id"], upd["description"]) == (None, "new") and upd["updated_at"] >= upd["created_at"]
    assert got["cleared"] is None
    assert got["switch"] and got["current"]
    assert got["delete"] is None
    deleted_current_is_default, names, dir_left = got["after"]
    assert deleted_current_is_default and "Bob" not in names and not dir_left
    assert got["default"] == ""


def test_registry_is_never_written_past_what_it_reads(tmp_path):
    # A create or an update that would make the registry larger than its reader takes (8 MiB) is
    # refused with the file left as it was; everything after still works, and what fits is kept.
    [got] = run_ok(tmp_path, """
        import pathlib
        m = SdkManager.instance()
        registry = pathlib.Path.home() / ".kova" / "sdk" / "users" / "registry.toml"
        ann = m.create_user("Ann")
        before = registry.read_bytes()
        big = "x" * (9 << 20)
        out = {"refused": [outcome(lambda: m.create_user("Big", description=big)),
                           outcome(lambda: m.create_user("Big", external_id=big)),
                           outcome(lambda: m.update_user(ann["user_id"], description=big))]}
        out["unchanged"] = registry.read_bytes() == before
        out["dirs"] = sorted(p.name for p in registry.parent.iterdir() if p.is_dir())
        out["after"] = [[u["display_name"] for u in m.list_users()], m.current_user()["display_name"],
                        m.switch_user(ann["user_id"])["display_name"]]
        fits = "d" * (3 << 20)
        out["fits"] = [m.create_user("Carol", description=fits)["description"] == fits,
                       m.update_user(ann["user_id"], description=fits)["description"] == fits,
                       [len(u["description"] or "") for u in m.list_users()]]
        emit(out)
        """)
    registry = tmp_path / ".kova/sdk/users/registry.toml"
    for kind, name, text in got["refused"]:
        assert (kind, name) == ("raise", "KovaException")
        assert text.startswith(I + f"SDK user registry {registry} left unchanged: the file would be "), text
        assert text.endswith(" bytes, over the limit of 8388608 bytes"), text
    assert got["unchanged"]
    assert len(got["dirs"]) == 1  # Ann's; none for the user that was not made
    assert got["after"] == [["Default", "Ann"], "Default", "Ann"]
    assert got["fits"] == [True, True, [0, 3 << 20, 3 << 20]]
