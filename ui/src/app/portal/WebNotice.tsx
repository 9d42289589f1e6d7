// Web mode's cards for a page that can't run the console: not a secure context, or a browser without the video facilities.

import { useTranslate } from "../../lib/i18n";
import { LanguagePicker } from "../Settings";

export function WebNotice({ kind }: { kind: "insecure" | "unsupported" }) {
  const t = useTranslate();
  const https = location.href.replace(/^http:/, "https:");
  return (
    <div className="portal-login" data-testid={`web-${kind}`}>
      <div className="portal-card">
        <h1>{t(`web.${kind}.title`)}</h1>
        <p>{t(`web.${kind}.body`)}</p>
        {kind === "insecure" && (
          <>
            <a className="primary button" href={https}>
              {https}
            </a>
            <p className="hint">{t("web.insecure.cert")}</p>
          </>
        )}
        <LanguagePicker platform={null} />
      </div>
    </div>
  );
}
