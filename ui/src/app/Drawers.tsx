import { useEffect, useRef, useState, type DragEvent } from "react";
import { translate, useTranslate } from "../lib/i18n";
import { sizeText, type FileSource, type FsChatModel } from "../lib/session/fs-chat";

function fileSource(f: File): FileSource {
  return { name: f.name, size: f.size, sliceBytes: async (a, b) => new Uint8Array(await f.slice(a, b).arrayBuffer()) };
}

/** The remote file manager of a desktop session. */
export function FilesDrawer({ model, readOnly, close }: { model: FsChatModel; readOnly: boolean; close(): void }) {
  const t = useTranslate();
  const pick = useRef<HTMLInputElement>(null);
  const [dropping, setDropping] = useState(false);
  useEffect(() => {
    if (model.roots.length === 0 && !model.currentPath) model.requestRoots();
  }, [model]);
  const canDrop = !readOnly && model.currentPath !== "";
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDropping(false);
    if (canDrop) for (const f of Array.from(e.dataTransfer.files)) model.startUpload(fileSource(f));
  };
  const finished = model.transfers.some((x) => x.status !== "active");
  return (
    <aside
      className={`drawer ${dropping ? "drop" : ""}`}
      data-testid="files-drawer"
      onDragOver={(e) => {
        if (!canDrop) return;
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={onDrop}
    >
      <div className="drawer-head">
        <strong>{t("fs.title")}</strong>
        <button className="ghost small" aria-label="Fechar" onClick={close}>
          ×
        </button>
      </div>
      {model.roots.length > 0 && (
        <div className="chips" aria-label={t("fs.roots")}>
          {model.roots.map((r) => (
            <button key={r.path} title={r.path} className={`chip ${r.path === model.currentPath ? "active" : ""}`} onClick={() => model.listDir(r.path)}>
              {r.name}
            </button>
          ))}
        </div>
      )}
      <div className="fs-bar">
        <button className="ghost small" disabled={model.parentPath === null} onClick={() => model.parentPath && model.listDir(model.parentPath)}>
          ↑ {t("fs.up")}
        </button>
        <input readOnly value={model.currentPath} title={model.currentPath} />
        <button className="ghost small" onClick={() => model.refresh()}>
          {t("fs.refresh")}
        </button>
      </div>
      {!readOnly && (
        <div className="fs-bar">
          <button className="ghost small" disabled={!model.currentPath} onClick={() => pick.current?.click()}>
            + {t("fs.upload")}
          </button>
          <button
            className="ghost small"
            disabled={!model.currentPath}
            onClick={() => {
              const name = prompt(t("fs.newFolderPrompt"))?.trim();
              if (name) model.mkdir(name);
            }}
          >
            + {t("fs.newFolder")}
          </button>
          <input
            ref={pick}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              for (const f of Array.from(e.target.files ?? [])) model.startUpload(fileSource(f));
              e.target.value = "";
            }}
          />
        </div>
      )}
      {model.fsError && <p className="alert small">{model.fsError}</p>}
      <div className="fs-list">
        {model.loading ? (
          <p className="hint">{t("fs.loading")}</p>
        ) : model.entries.length === 0 ? (
          <p className="hint">
            {t("fs.empty")}
            {canDrop && ` · ${t("fs.dropHint")}`}
          </p>
        ) : (
          model.entries.map((e) => (
            <div className="fs-row" key={e.path}>
              <button
                className="fs-name"
                title={e.path}
                onClick={() => (e.kind === "file" ? model.startDownload(e) : model.listDir(e.path))}
              >
                <span className="badge">{e.kind === "file" ? "ARQ" : "DIR"}</span> {e.name}
              </button>
              <span className="muted small">{e.kind === "file" ? sizeText(e.size) : "—"}</span>
              {e.kind === "file" && (
                <button className="ghost small" title={t("fs.download")} onClick={() => model.startDownload(e)}>
                  ↓
                </button>
              )}
              {!readOnly && (
                <>
                  <button
                    className="ghost small"
                    title={t("fs.rename")}
                    onClick={() => {
                      const n = prompt(t("fs.renamePrompt"), e.name)?.trim();
                      if (n && n !== e.name) model.rename(e.path, n);
                    }}
                  >
                    ✎
                  </button>
                  <button
                    className="ghost small"
                    title={t("fs.delete")}
                    onClick={() => confirm(translate("fs.deleteConfirm", { name: e.name })) && model.deleteEntry(e.path, e.kind !== "file")}
                  >
                    ✕
                  </button>
                </>
              )}
            </div>
          ))
        )}
      </div>
      {model.transfers.length > 0 && (
        <div className="transfers">
          <div className="drawer-head">
            <span>
              {t("fs.transfers")} ({model.transfers.length})
            </span>
            {finished && (
              <button className="ghost small" onClick={() => model.clearFinishedTransfers()}>
                {t("fs.clearDone")}
              </button>
            )}
          </div>
          {model.transfers.map((x) => {
            const pct = x.size > 0 ? Math.min(100, Math.round((x.transferred * 100) / x.size)) : x.status === "done" ? 100 : 0;
            return (
              <div className="transfer" key={x.id}>
                <span>
                  {x.direction === "upload" ? "↑" : "↓"} {x.name}
                </span>
                <span className="muted small">
                  {x.status === "active"
                    ? `${pct}% (${sizeText(x.transferred)} / ${sizeText(x.size)})`
                    : x.status === "done"
                      ? t("fs.done")
                      : x.status === "cancelled"
                        ? t("fs.cancelled")
                        : x.error || "Erro"}
                </span>
                {x.status === "active" && (
                  <button className="ghost small" onClick={() => model.cancelTransfer(x.id)}>
                    {t("fs.cancel")}
                  </button>
                )}
                <progress max={100} value={pct} />
              </div>
            );
          })}
        </div>
      )}
    </aside>
  );
}

/** The session's chat with the person at the host. */
export function ChatDrawer({ model, close }: { model: FsChatModel; close(): void }) {
  const t = useTranslate();
  const [text, setText] = useState("");
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    model.setChatOpen(true);
    return () => model.setChatOpen(false);
  }, [model]);
  // Keyed by the newest message's id: the count stops growing once the history is full.
  useEffect(() => {
    body.current?.lastElementChild?.scrollIntoView({ behavior: "smooth" });
  }, [model.chatMessages.at(-1)?.id]);
  const time = (at: number) => new Date(at).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  return (
    <aside className="drawer" data-testid="chat-drawer">
      <div className="drawer-head">
        <strong>{t("chat.title")}</strong>
        <button className="ghost small" aria-label="Fechar" onClick={close}>
          ×
        </button>
      </div>
      <div className="chat-body" ref={body}>
        {model.chatMessages.length === 0 ? (
          <p className="hint">{t("chat.empty")}</p>
        ) : (
          model.chatMessages.map((m) => (
            <div key={m.id} className={`chat-msg ${m.from}`}>
              <div className="muted small">
                {m.sender} · {time(m.at)}
              </div>
              <div>{m.text}</div>
            </div>
          ))
        )}
      </div>
      <form
        className="chat-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (model.sendChat(text, translate("chat.you"))) setText("");
        }}
      >
        <input value={text} maxLength={4000} placeholder={t("chat.placeholder")} onChange={(e) => setText(e.target.value)} />
        <button className="primary small" disabled={text.trim() === ""}>
          {t("chat.send")}
        </button>
      </form>
    </aside>
  );
}
